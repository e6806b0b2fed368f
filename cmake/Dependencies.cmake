# Every dependency comes from Debian packages (scripts/setup.sh installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET
  libevent_core libevent_extra libevent_openssl libevent_pthreads)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
# Header-only single-producer single-consumer queues of the callback workers
# (included as <readerwriterqueue/readerwriterqueue.h>).
find_path(READERWRITERQUEUE_INCLUDE_DIR readerwriterqueue/readerwriterqueue.h REQUIRED)

# NATS C client (libnats-dev) and server (nats-server), for qel-bridge, its
# tests, the NATS example and the bridge benchmark only; the library does not
# use them. Without libnats those are left out of the build.
pkg_check_modules(NATS IMPORTED_TARGET libnats)
if(NATS_FOUND)
  set(QEL_HAVE_NATS ON)
  find_program(QEL_NATS_SERVER nats-server PATHS /usr/sbin /usr/local/sbin)
  if(NOT QEL_NATS_SERVER)
    message(STATUS "nats-server not found (Debian package nats-server): the qel-bridge tests are not registered")
  endif()
else()
  set(QEL_HAVE_NATS OFF)
  message(STATUS "libnats not found (Debian package libnats-dev; ./scripts/setup.sh installs it): "
                 "qel-bridge, its tests, the NATS example and its benchmark are not built")
endif()
