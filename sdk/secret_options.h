#pragma once
// The three option keys a module's options record embeds (with
// f.Inline(secret)) to name a credential: secret_file, secret_env or
// secret_keyring. The credential itself never stands in the configuration.
#include <string>

#include "base/error.h"
#include "sdk/module/options.h"
#include "sdk/secret/secret.h"

namespace vantrel::sdk {

struct SecretOptions {
  std::string SecretFile;     // a leading "~/" is the home folder
  std::string SecretEnv;      // an environment variable's name
  std::string SecretKeyring;  // "<service>/<account>"

  void Describe(module::Fields& f) {
    f.Field("secret_file", SecretFile);
    f.Field("secret_env", SecretEnv);
    f.Field("secret_keyring", SecretKeyring);
  }

  // Whether any of the three is set.
  bool Set() const { return !SecretFile.empty() || !SecretEnv.empty() || !SecretKeyring.empty(); }
  // At most one set, and a keyring entry of the right shape.
  [[nodiscard]] base::Error Validate() const;
  // The secret, fetched now; an empty Secret when none is named. Messages
  // name the file, variable or entry, never the value.
  [[nodiscard]] base::Result<secret::Secret> Read() const;
};

}  // namespace vantrel::sdk
