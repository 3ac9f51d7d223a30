/*
 * Checks the module's options and resolves the kubeconfig path. validate tests ranges and
 * conflicts in a fixed order and returns the first failure, leaving the namespaces for last;
 * checkNamespaces then words each bad name with labelProblems. The label and subdomain checks
 * share one character test and add their own length limits. Only kubeconfigPath looks outside its
 * arguments, at HOME and the user database.
 */
#include "modules/kubernetes/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/format.h"

namespace vantrel::kubernetes {

namespace {

// The tests compare this text byte for byte, including the double space after 'my-name'.
constexpr std::string_view kLabelText =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Judges characters only; length is left to the callers. The empty test must come first, since
// front() and back() are undefined on an empty view.
bool labelChars(std::string_view v) {
  if (v.empty() || !alnum(v.front()) || !alnum(v.back())) return false;
  for (char c : v) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool isLabel(std::string_view value) { return value.size() <= 63 && labelChars(value); }

bool isSubdomain(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = value.find('.', start);
    // An empty part is refused by labelChars, so "a..b", ".a" and "a." all fail.
    std::string_view part = value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!labelChars(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string> labelProblems(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() > 63) out.push_back(base::Sprintf("must be no more than %d characters", 63));
  if (!labelChars(value)) {
    // The short message is for names whose only fault is the dots: "a.b" gets it, "A.b" gets the
    // full text.
    out.push_back(value.find('.') != std::string_view::npos && isSubdomain(value) ? "must not contain dots"
                                                                                   : std::string(kLabelText));
  }
  return out;
}

base::Error checkNamespaces(const std::vector<std::string>& ns) {
  std::set<std::string, std::less<>> seen;
  for (const std::string& n : ns) {
    auto problems = labelProblems(n);
    if (!problems.empty()) {
      std::string joined;
      for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
      return base::Errorf("namespace %q: %s", n, joined);
    }
    // Names are handled in list order, so a duplicate is reported before a malformed name further
    // on.
    if (!seen.insert(n).second) return base::Errorf("namespace %q is listed twice", n);
  }
  return {};
}

base::Error options::validate() const {
  if (timeout < 100 * base::Millisecond || timeout > 5 * base::Minute) {
    return base::Errorf("timeout %v must be between 100ms and 5m", timeout);
  }
  if (inCluster && (!kubeconfig.empty() || !context.empty())) {
    return base::New("in_cluster uses the pod's service account; leave out kubeconfig and context");
  }
  if (maxReplicas < 1 || maxReplicas > 10000) {
    return base::Errorf("max_replicas %d must be between 1 and 10000", maxReplicas);
  }
  return checkNamespaces(namespaces);
}

base::Result<std::string> kubeconfigPath(const std::string& option) {
  // "~bob/x" is returned unchanged, as is an empty option.
  if (option != "~" && !option.starts_with("~/")) return option;
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  // An unset and an empty HOME are treated alike; the home folder then comes from the user
  // database.
  if (h.empty()) {
    struct passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr) h = res->pw_dir;
  }
  if (h.empty()) return base::Fail(base::Errorf("kubeconfig %q: %w", option, base::New("$HOME is not defined")));
  // Dropping only the tilde keeps the slash: "~/x" with home /home/ann gives /home/ann/x.
  return h + option.substr(1);
}

}  // namespace vantrel::kubernetes
