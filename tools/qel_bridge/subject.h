// NATS subjects of qel-bridge: qel.<site type>.<record type>.<security id>.
// A subject token may not hold '.', '*', '>' or white space, so a security id
// is written as a token by one reversible mapping (README, "NATS bridge"):
//   A-Z a-z 0-9 and '-' stay as they are; '.' becomes '_'; every other byte
//   (including '_' itself) becomes '%' and two upper-case hex digits; an
//   empty or absent id is the token "%".
// Pure functions; any thread.
#ifndef QEL_TOOLS_QEL_BRIDGE_SUBJECT_H
#define QEL_TOOLS_QEL_BRIDGE_SUBJECT_H

#include <string>

namespace qel {
namespace bridge {

// The subject token of a security id.
std::string SecurityIdToken(const std::string& id);

// The security id of a token made by SecurityIdToken; false when the token
// is not one SecurityIdToken makes.
bool SecurityIdFromToken(const std::string& token, std::string* id);

// "qel.<site_type>.<record_type>.<SecurityIdToken(security_id)>".
std::string RecordSubject(int site_type, const std::string& record_type, const std::string& security_id);

}  // namespace bridge
}  // namespace qel

#endif  // QEL_TOOLS_QEL_BRIDGE_SUBJECT_H
