# qel-feed-sim --replay of a capture whose format version is newer than the
# reader's exits non-zero with a message naming both versions, before it
# listens on anything.
# Arguments: SIM (the program), CAPTURE (a valid capture), WORK (a scratch folder).
file(MAKE_DIRECTORY "${WORK}")
set(newer "${WORK}/newer.qelcap")
# Bytes 8-9 hold the version, little-endian: 0x6300 = 25344. perl (Debian's
# perl-base) writes the bytes; CMake's file() cannot write arbitrary binary.
execute_process(
  COMMAND perl -e "local $/; open(my $i, '<:raw', $ARGV[0]) or die; my $b = <$i>; substr($b, 8, 2) = pack('v', 25344); open(my $o, '>:raw', $ARGV[1]) or die; print $o $b;"
          "${CAPTURE}" "${newer}"
  RESULT_VARIABLE conv)
if(NOT conv EQUAL 0)
  message(FATAL_ERROR "could not write the test capture")
endif()
execute_process(COMMAND "${SIM}" --replay "${newer}" --speed max --no-tls --ephemeral-ports --duration 1
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(rc EQUAL 0)
  message(FATAL_ERROR "qel-feed-sim accepted a capture of a newer version:\n${out}${err}")
endif()
if(NOT err MATCHES "capture format version 25344 is newer than this reader's 2")
  message(FATAL_ERROR "unexpected message (exit ${rc}):\n${err}")
endif()
if(out MATCHES "discovery ")
  message(FATAL_ERROR "qel-feed-sim listened before refusing the capture:\n${out}")
endif()
message(STATUS "refused as expected: ${err}")
