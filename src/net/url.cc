#include "net/url.h"

#include <cctype>

namespace kx::net {

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::Redacted() const {
  std::string out = Scheme + ":";
  if (!Opaque.empty()) return out + Opaque;
  out += "//";
  if (HasUser) {
    out += Username;
    if (HasPassword) out += ":xxxxx";
    out += "@";
  }
  out += Host + Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  // Error texts never repeat a password: show the URL with its user information cut.
  auto fail = [&](const std::string& why) {
    std::string shown(raw);
    size_t at = shown.find('@');
    size_t ss = shown.find("//");
    if (at != std::string::npos && ss != std::string::npos && ss < at) {
      size_t colon = shown.find(':', ss + 2);
      if (colon != std::string::npos && colon < at) shown.replace(colon, at - colon, ":xxxxx");
    }
    return Error("parse \"" + shown + "\": " + why, "*url.Error");
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.Scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.HasUser = true;
      size_t colon = userinfo.find(':');
      if (!Unescape(userinfo.substr(0, colon), &u.Username)) {
        return fail("net/url: invalid userinfo");
      }
      if (colon != std::string_view::npos) {
        u.HasPassword = true;
        if (!Unescape(userinfo.substr(colon + 1), &u.Password)) {
          return fail("net/url: invalid userinfo");
        }
      }
    }
    // Host.
    if (!authority.empty() && authority.front() == '[') {
      size_t end = authority.find(']');
      if (end == std::string_view::npos) return fail("missing ']' in host");
      std::string_view port = authority.substr(end + 1);
      if (!ValidOptionalPort(port)) {
        return fail("invalid port \"" + std::string(port) + "\" after host");
      }
    } else {
      size_t colon = authority.rfind(':');
      if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon);
        if (!ValidOptionalPort(port)) {
          return fail("invalid port \"" + std::string(port) + "\" after host");
        }
      }
      for (char c : authority) {
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
            c == '\\' || c == '^' || c == '`') {
          return fail("invalid character \"" + std::string(1, c) + "\" in host name");
        }
      }
    }
    u.Host = std::string(authority);
  }
  u.Path = std::string(rest);
  return u;
}

}  // namespace kx::net
