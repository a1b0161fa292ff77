/*
 * Holds three adjustable texts in globals and builds links, the unlock check and the about box
 * lines from them. Settings lines replace a global only after their key matches, and the host and
 * mail address must also pass a character check. The link functions read the globals at each call,
 * so a changed setting shows in the next link.
 */
#include "core/ProgramInfo.h"

#include "core/Language.h"
#include "core/NumberText.h"
#include "core/PasswordHash.h"

namespace quenlith {

std::string WebSiteHost(DefaultWebSiteHost);
std::string AuthorMailAddress(DefaultAuthorMailAddress);
std::string UnlockPasswordHash(DefaultUnlockPasswordHash);

namespace {
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The result is a view into the caller's text, so it must be copied before that text goes away.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool IsPlainHost(std::string_view s) {
  if (!StartsWith(s, "http://") && !StartsWith(s, "https://"))
    return false;
  // The cast matters where char is signed: bytes from 128 up would be negative there and be
  // refused as control characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '?' || c == '#')
      return false;
  return true;
}

bool IsPlainMailAddress(std::string_view s) {
  const size_t at = s.find('@');
  // Exactly one @ is allowed, with at least one character on each side: "a@" fails because at + 1
  // equals the size.
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size() || s.find('@', at + 1) != std::string_view::npos)
    return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+' || c == '@';
    if (!ok)
      return false;
  }
  return true;
}
} // namespace

void ResetProgramInfo() {
  WebSiteHost = std::string(DefaultWebSiteHost);
  AuthorMailAddress = std::string(DefaultAuthorMailAddress);
  UnlockPasswordHash = std::string(DefaultUnlockPasswordHash);
}

// A value without an accepted line keeps what it held before the call, so ResetProgramInfo must
// run first if the shipped values are wanted. With repeated keys the last accepted line wins.
void ApplyProgramInfoLines(const std::vector<std::string> &lines) {
  for (const std::string &line : lines) {
    const std::string_view l(line);
    if (StartsWith(l, WebSiteKey)) {
      const std::string_view v = Trimmed(l.substr(WebSiteKey.size()));
      if (IsPlainHost(v))
        WebSiteHost = std::string(v);
    } else if (StartsWith(l, AuthorMailKey)) {
      const std::string_view v = Trimmed(l.substr(AuthorMailKey.size()));
      if (IsPlainMailAddress(v))
        AuthorMailAddress = std::string(v);
    } else if (StartsWith(l, UnlockHashKey)) {
      UnlockPasswordHash = std::string(Trimmed(l.substr(UnlockHashKey.size())));
    }
  }
}

std::string ShortGuideUrl() {
  std::string host = WebSiteHost;
  // ShortGuidePath begins with a slash, so all trailing ones go, not just one.
  while (!host.empty() && host.back() == '/')
    host.pop_back();
  return host + std::string(ShortGuidePath);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      // High half first, then low: a blank (0x20) becomes %20, and a two-byte UTF-8 character
      // becomes two such groups.
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string AuthorMailUrl() {
  return "mailto:" + AuthorMailAddress +
         "?subject=" + PercentEncode(std::string(ProductName) + " " + std::string(ProgramVersionText));
}

bool IsUnlockPassword(std::string_view text) {
  return !text.empty() && VerifyPasswordHash(text, UnlockPasswordHash);
}

std::string AboutVersionText() {
  if (!LangActive)
    return "Version " + std::string(ProgramVersionText);
  return LookupLangText(33883393) + " " + std::string(ProgramVersionText);
}

std::string AboutLanguageText() {
  if (!LangActive)
    return std::string();
  // Without a slash the whole name is shown.
  const size_t slash = LangFileName.find_last_of('/');
  const std::string name = slash == std::string::npos ? LangFileName : LangFileName.substr(slash + 1);
  return name + " :   " + LookupLangText(33883393) + " " + FormatFixed(LangFileVersion, 2);
}

} // namespace quenlith
