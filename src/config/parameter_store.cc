/*
 * Merges paged parameters into the caller's map: the prefix list is split, each prefix is read
 * page by page, and names already in the map are kept, including those present before the call.
 * The first failed request ends the read.
 */
#include "config/parameter_store.h"

namespace kx::config {

namespace {

std::vector<std::string> SplitPrefixes(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string p = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty field becomes "/", while "/a,/b/" gives "/a/" and "/b/".
    if (p.empty() || p.back() != '/') p += '/';
    out.push_back(std::move(p));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

Error ReadParameterStore(ParameterStoreClient& client, const std::string& prefixes,
                         std::map<std::string, std::string>* out) {
  for (const std::string& prefix : SplitPrefixes(prefixes)) {
    std::string token;
    while (true) {
      auto reply = client.GetParametersByPath(prefix, /*with_decryption=*/true,
                                              /*recursive=*/false, token);
      if (!reply.ok()) return reply.error();
      if (!reply->has_value()) return Error("unexpected EOF");
      const ParametersPage& page = **reply;
      for (const Parameter& p : page.Parameters) {
        const std::string name = p.Name.value_or("");
        // A name no longer than the prefix would leave an empty option name.
        if (name.size() <= prefix.size()) continue;
        // The path holds only parameters under the prefix; anything else is not ours.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string option = name.substr(prefix.size());
        if (out->count(option)) continue;
        (*out)[option] = p.Value.value_or("");
      }
      // A token equal to the one just sent also ends the paging; following it would request the
      // same page forever.
      if (!page.NextToken || page.NextToken->empty() || *page.NextToken == token) break;
      token = *page.NextToken;
    }
  }
  return Error();
}

}  // namespace kx::config
