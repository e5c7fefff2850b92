#include "scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace kx::fake_docdb {

namespace {
const EVP_MD* Md(ScramMech m) { return m == ScramMech::kSha1 ? EVP_sha1() : EVP_sha256(); }

std::string Hmac(ScramMech m, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(m), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hash(ScramMech m, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, Md(m), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string HexMd5(std::string_view s) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += hex[c >> 4], out += hex[c & 15];
  return out;
}

// Splits "a=x,b=y" attribute lists; values may contain '=' but not ','.
std::vector<std::pair<char, std::string>> Attributes(std::string_view s) {
  std::vector<std::pair<char, std::string>> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string_view part = s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos);
    if (part.size() >= 2 && part[1] == '=') out.emplace_back(part[0], std::string(part.substr(2)));
    else out.emplace_back('\0', std::string(part));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// "=2C" -> ",", "=3D" -> "="; any other '=' makes the name invalid.
bool DecodeSaslName(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      *out += in[i];
      continue;
    }
    if (in.compare(i, 3, "=2C") == 0) *out += ',';
    else if (in.compare(i, 3, "=3D") == 0) *out += '=';
    else return false;
    i += 2;
  }
  return true;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  out->assign(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

ScramCredentials MakeScramCredentials(ScramMech mech, const std::string& user,
                                      const std::string& password) {
  ScramCredentials c;
  const bool sha1 = mech == ScramMech::kSha1;
  c.salt = RandomBytes(sha1 ? 16 : 28);
  c.iterations = sha1 ? 10000 : 15000;
  std::string secret = sha1 ? HexMd5(user + ":mongo:" + password) : password;
  const size_t hlen = sha1 ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH;
  std::string salted(hlen, '\0');
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(c.salt.data()),
                    static_cast<int>(c.salt.size()), c.iterations, Md(mech), static_cast<int>(hlen),
                    reinterpret_cast<unsigned char*>(salted.data()));
  c.stored_key = Hash(mech, Hmac(mech, salted, "Client Key"));
  c.server_key = Hmac(mech, salted, "Server Key");
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  return c;
}

bool ScramConversation::Start(std::string_view client_first, const Lookup& lookup,
                              std::string* server_first, std::string* why) {
  // gs2-header: "n,," or "y,," (no channel binding), optionally with "a=authzid".
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') ||
      client_first[1] != ',')
    return *why = "unsupported channel binding", false;
  size_t second = client_first.find(',', 2);
  if (second == std::string_view::npos) return *why = "malformed client-first message", false;
  gs2_header_ = std::string(client_first.substr(0, second + 1));
  client_first_bare_ = std::string(client_first.substr(second + 1));
  std::string client_nonce, raw_user;
  for (auto& [k, v] : Attributes(client_first_bare_)) {
    if (k == 'n') raw_user = v;
    else if (k == 'r') client_nonce = v;
    else if (k == 'm') return *why = "unsupported SCRAM extension", false;
  }
  if (raw_user.empty() || client_nonce.empty() || !DecodeSaslName(raw_user, &user_))
    return *why = "malformed client-first message", false;
  const ScramCredentials* creds = lookup(user_);
  if (!creds) return *why = "unknown user", false;
  creds_ = *creds;
  nonce_ = client_nonce + Base64Encode(RandomBytes(24));
  server_first_ = "r=" + nonce_ + ",s=" + Base64Encode(creds_.salt) +
                  ",i=" + std::to_string(creds_.iterations);
  *server_first = server_first_;
  return true;
}

bool ScramConversation::Finish(std::string_view client_final, std::string* server_final,
                               std::string* why) {
  if (server_first_.empty()) return *why = "no conversation in progress", false;
  size_t p_pos = client_final.rfind(",p=");
  if (p_pos == std::string_view::npos) return *why = "malformed client-final message", false;
  std::string without_proof(client_final.substr(0, p_pos));
  std::string channel, nonce, proof;
  for (auto& [k, v] : Attributes(without_proof)) {
    if (k == 'c') channel = v;
    else if (k == 'r') nonce = v;
  }
  if (channel != Base64Encode(gs2_header_) || nonce != nonce_)
    return *why = "channel binding or nonce mismatch", false;
  if (!Base64Decode(client_final.substr(p_pos + 3), &proof) || proof.size() != creds_.stored_key.size())
    return *why = "malformed proof", false;
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
  std::string signature = Hmac(mech_, creds_.stored_key, auth_message);
  std::string client_key(proof.size(), '\0');
  for (size_t i = 0; i < proof.size(); ++i) client_key[i] = char(proof[i] ^ signature[i]);
  std::string check = Hash(mech_, client_key);
  if (CRYPTO_memcmp(check.data(), creds_.stored_key.data(), check.size()) != 0)
    return *why = "proof mismatch", false;
  *server_final = "v=" + Base64Encode(Hmac(mech_, creds_.server_key, auth_message));
  server_first_.clear();
  return true;
}

}  // namespace kx::fake_docdb
