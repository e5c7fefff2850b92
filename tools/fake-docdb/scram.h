// Server side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802 / RFC 7677) as MongoDB uses them:
// SHA-1 salts the hex MD5 of "user:mongo:password", SHA-256 salts the password itself (ASCII
// passwords only; SASLprep of other characters is not performed).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kx::fake_docdb {

enum class ScramMech { kSha1, kSha256 };

// The stored form of one password for one mechanism; the password itself is not kept.
struct ScramCredentials {
  std::string salt;
  int iterations = 0;
  std::string stored_key;
  std::string server_key;
};

ScramCredentials MakeScramCredentials(ScramMech mech, const std::string& user,
                                      const std::string& password);

std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* out);

// One authentication conversation on one connection. Not thread-safe (one connection uses it).
class ScramConversation {
 public:
  using Lookup = std::function<const ScramCredentials*(const std::string& user)>;

  explicit ScramConversation(ScramMech mech) : mech_(mech) {}

  // client-first-message -> server-first-message. False (with a reason) for a malformed message
  // or an unknown user.
  bool Start(std::string_view client_first, const Lookup& lookup, std::string* server_first,
             std::string* why);
  // client-final-message -> server-final-message. False when the proof does not match.
  bool Finish(std::string_view client_final, std::string* server_final, std::string* why);

  const std::string& user() const { return user_; }

 private:
  ScramMech mech_;
  std::string user_;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  ScramCredentials creds_;
};

}  // namespace kx::fake_docdb
