/*
 * Turns security ids into NATS subject tokens and back, and builds record subjects from them.
 * Decoding accepts only the exact spelling the encoder writes, so every id has one token and every
 * accepted token one id.
 */
#include "subject.h"

namespace qel {
namespace bridge {

namespace {

bool KeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so never read
}

}  // namespace

// For example "600000.SH" becomes "600000_SH" and "a_b" becomes "a%5Fb". Escapes are always three
// characters, so no non-empty id gives the lone "%" that stands for the empty one.
std::string SecurityIdToken(const std::string& id) {
  if (id.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string token;
  token.reserve(id.size() + 4);
  for (const char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (KeptAsIs(c)) {
      token.push_back(ch);
    } else if (c == '.') {
      token.push_back('_');
    } else {
      token.push_back('%');
      token.push_back(kHex[c >> 4]);
      token.push_back(kHex[c & 0xF]);
    }
  }
  return token;
}

bool SecurityIdFromToken(const std::string& token, std::string* id) {
  id->clear();
  if (token == "%") return true;
  if (token.empty()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (KeptAsIs(c)) {
      id->push_back(token[i]);
    } else if (c == '_') {
      id->push_back('.');
    } else if (c == '%' && i + 2 < token.size()) {
      const int hi = HexValue(token[i + 1]);
      const int lo = HexValue(token[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
      // Only bytes the writer escapes: anything else has a shorter spelling.
      if (KeptAsIs(decoded) || decoded == '.') return false;
      id->push_back(static_cast<char>(decoded));
      // Skips the two hex digits just read; the loop's own increment then moves past them.
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string RecordSubject(int site_type, const std::string& record_type, const std::string& security_id) {
  return "qel." + std::to_string(site_type) + "." + record_type + "." + SecurityIdToken(security_id);
}

}  // namespace bridge
}  // namespace qel
