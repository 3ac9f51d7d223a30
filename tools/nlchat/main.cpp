// nlchat: asks one question through a provider and prints each event of
// the answer, one a line:
//
//   text <JSON string>
//   call <id> <name> <arguments>
//   replay <JSON>
//   usage in N out N
//   done            (or: error <text>, and exit status 1)
//
//   nlchat --provider anthropic|ollama|openai|vertex|zen [--model M] [--url U]
//          [--project P] [--region R] [--secret-env VAR | --secret-file PATH]
//          [--tool NAME]... [--max-tokens N] 'question'
//
// openai needs --url; vertex reads its credential (a service-account key
// or a user login) from the secret.
//
// A key is only read from the environment or a file, never given as a
// flag's value, and is never printed.
#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/flag.h"
#include "base/jsontext.h"
#include "base/strconv.h"
#include "internal/nl/anthropic/anthropic.h"
#include "internal/nl/ollama/ollama.h"
#include "internal/nl/openai/openai.h"
#include "internal/nl/vertex/vertex.h"
#include "internal/nl/zen/zen.h"
#include "sdk/secret/secret.h"

using namespace vantrel;

namespace {

// Returns the status so that main can report and leave in one statement. Usage errors go to stderr
// with status 2; failures of the secret or the provider go to stdout as an `error` line with
// status 1.
int usageError(std::string_view text) {
  std::cerr << "nlchat: " << text << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // maxTokens stays text here and is parsed after the flags, so that a bad number gets this tool's
  // own message.
  std::string provider, model, url, project, region, secretEnv, secretFile, maxTokens = "1024";
  std::vector<std::string> tools;
  base::FlagSet fs("nlchat");
  fs.String("provider", &provider, "anthropic, ollama, openai, vertex or zen");
  fs.String("model", &model, "the model (required but for anthropic)");
  fs.String("project", &project, "vertex: the project (default: the credential's)");
  fs.String("region", &region, "vertex: the region (default: global)");
  fs.String("url", &url, "the service's base address (default: the provider's own)");
  fs.String("secret-env", &secretEnv, "the environment variable that holds the key or credential");
  fs.String("secret-file", &secretFile, "the file that holds the key or credential");
  // Runs once for each --tool, so names gather in the order given. An empty Error accepts the
  // value.
  fs.Value("tool", "name", [&](std::string_view v) {
    if (v.empty()) return base::New("a tool needs a name");
    tools.emplace_back(v);
    return base::Error{};
  }, "offer a tool of that name taking text arguments (repeatable)");
  fs.String("max-tokens", &maxTokens, "the answer's token limit");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  // Parse leaves its message in out, which is printed in place of err's text.
  if (base::Error err = fs.Parse(args, out)) {
    std::cerr << out;
    return 2;
  }
  // The question must be one argument: an unquoted `why so` arrives as two and is refused.
  if (fs.Args().size() != 1) return usageError("give one question");
  auto limit = base::ParseInt(maxTokens, 10, 64);
  // *limit is read only when the parse succeeded. The second test turns away numbers that parse
  // but make no limit, such as 0 or -5.
  if (!limit || *limit <= 0) return usageError("--max-tokens must be a whole number above 0");

  nl::Request req;
  req.MaxTokens = *limit;
  req.Messages.push_back(nl::Message{nl::Role::User, fs.Args()[0], {}, {}, {}});
  for (const std::string& name : tools) {
    // Each tool gets an empty description and the same schema: an object with any property names,
    // whose values are strings.
    req.Tools.push_back({name, "", R"({"type":"object","additionalProperties":{"type":"string"}})"});
  }

  std::shared_ptr<nl::Provider> p;
  // Worked out once for both directions: the hosted providers insist on a secret, ollama refuses
  // one.
  bool keyed = !secretEnv.empty() || !secretFile.empty();
  if (!secretEnv.empty() && !secretFile.empty()) return usageError("give only one of --secret-env and --secret-file");
  if ((!project.empty() || !region.empty()) && provider != "vertex") {
    return usageError("--project and --region are only for --provider vertex");
  }
  // Missing flags are reported before Resolve, so a wrong command line never gets as far as
  // reading the secret. Only anthropic may go without a model; the empty string is then passed on
  // to its New.
  if (provider == "anthropic" || provider == "openai" || provider == "vertex" || provider == "zen") {
    if (!keyed) return usageError("--provider " + provider + " needs --secret-env or --secret-file");
    if (provider != "anthropic" && model.empty()) return usageError("--provider " + provider + " needs --model");
    if (provider == "openai" && url.empty()) return usageError("--provider openai needs --url");
    secret::SecretRef ref{secretEnv, secretFile, ""};
    base::Result<secret::Secret> key = ref.Resolve();
    if (!key) {
      // Printed in the same form as an error event, so a program reading stdout has one kind of
      // failure to parse.
      std::cout << "error " << key.error().Text() << "\n";
      return 1;
    }
    if (provider == "anthropic") {
      p = anthropic::New("", model, url, *key, nullptr);
    } else if (provider == "openai") {
      p = openai::New("", model, url, *key, nullptr);
    } else {
      // Unlike the two calls above, these return a result that can hold an error. Both arms must
      // have the same type for the conditional to compile.
      auto made = provider == "zen" ? zen::New(model, url, *key, nullptr)
                                    : vertex::New(model, project, region, url, *key, nullptr, nullptr);
      if (!made) {
        std::cout << "error " << made.error().Text() << "\n";
        return 1;
      }
      p = *made;
    }
  } else if (provider == "ollama") {
    if (keyed) return usageError("--provider ollama takes no key");
    if (model.empty()) return usageError("--provider ollama needs --model");
    // The ten seconds bound only the making of the provider; Chat below runs under Background and
    // has no deadline from here.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto made = ollama::New(ctx, model, url, nullptr);
    // Called before the result is looked at, so the context is ended on both paths.
    cancel();
    if (!made) {
      std::cout << "error " << made.error().Text() << "\n";
      return 1;
    }
    p = *made;
  } else {
    return usageError("--provider must be anthropic, ollama, openai, vertex or zen");
  }

  nl::Events events = p->Chat(base::Background(), req);
  // Starts as failure, and only Done clears it: a stream that stops after some text without Done
  // still exits with 1.
  int status = 1;
  // The loop runs until Next has no more events, not until Done, so of several Done or Error
  // events the last decides the status.
  while (std::optional<nl::Event> ev = events.Next()) {
    std::string line;
    switch (ev->Kind) {
      case nl::EventKind::Text:
        line = "text ";
        // JSON quoting turns a newline in the text into an escape, which keeps each event on one
        // line.
        base::AppendJSONString(line, ev->Text);
        break;
      case nl::EventKind::ToolCall:
        // Empty arguments are printed as an empty object, so the last field is not blank.
        line = "call " + ev->Call.ID + " " + ev->Call.Name + " " + (ev->Call.Args.empty() ? "{}" : ev->Call.Args);
        break;
      case nl::EventKind::Replay:
        line = "replay " + ev->Replay;
        break;
      case nl::EventKind::Usage:
        line = "usage in " + std::to_string(ev->Usage.Input) + " out " + std::to_string(ev->Usage.Output);
        break;
      case nl::EventKind::Done:
        line = "done";
        status = 0;
        break;
      case nl::EventKind::Error:
        line = "error " + ev->Err.Text();
        status = 1;
        break;
    }
    // endl flushes, so events show as they arrive even when stdout is a pipe.
    std::cout << line << std::endl;
  }
  return status;
}
