/*
 * Fetches the credential that a module's options name and returns it trimmed. Read runs Validate
 * first, so at most one source is set when it chooses a branch, and a source that holds only
 * whitespace is an error.
 */
#include "sdk/secret_options.h"

#include <cstdlib>

#include "base/format.h"

namespace vantrel::sdk {

namespace {

// For " \tsk 1\n", b is 2 and e is 5, so four characters, "sk 1", remain. Text of whitespace alone
// gives "".
std::string trim(std::string s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Error SecretOptions::Validate() const {
  return secret::CheckSources(SecretFile, SecretEnv, SecretKeyring).err;
}

base::Result<secret::Secret> SecretOptions::Read() const {
  if (base::Error err = Validate()) return base::Fail(err);
  std::string value;
  if (!SecretKeyring.empty()) {
    auto v = secret::Lookup(SecretKeyring);
    // Passed on as it is, because Lookup's messages already begin with "secret_keyring:".
    if (!v) return base::Fail(v.error());
    value = trim(*v);
    if (value.empty()) return base::Fail(base::Errorf("secret_keyring: %s is empty", SecretKeyring));
  } else if (!SecretEnv.empty()) {
    const char* v = std::getenv(SecretEnv.c_str());
    if (v == nullptr) return base::Fail(base::Errorf("secret_env: %s is not set", SecretEnv));
    value = trim(v);
    if (value.empty()) return base::Fail(base::Errorf("secret_env: %s is empty", SecretEnv));
  } else if (!SecretFile.empty()) {
    auto v = secret::ReadSecretFile(secret::ExpandHome(SecretFile));
    if (!v) return base::Fail(base::Errorf("secret_file: %w", v.error()));
    value = trim(std::move(*v));
    if (value.empty()) return base::Fail(base::Errorf("secret_file: %s is empty", SecretFile));
  } else {
    return secret::Secret();
  }
  return secret::Secret(std::move(value));
}

}  // namespace vantrel::sdk
