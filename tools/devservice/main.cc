// ambervale-devservice: a local implementation of the service API for tests
// and demonstrations. State lives in memory; see docs/devservice.md.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "tools/devservice/server.h"
#include "tools/devservice/service.h"

namespace {

// Goes to stdout for --help and to stderr after a flag error. Nothing ties it to ParseFlags, so a
// new flag has to be added in both places.
constexpr const char* kUsage = R"(Usage: ambervale-devservice [flags]

A local implementation of the ambervale service API (coupling, signed uploads,
market statistics) for tests and demonstrations. Everything lives in memory.
Prints "listening on URL" when ready and serves until SIGINT or SIGTERM.

Flags:
  --listen HOST:PORT   address to listen on (default 127.0.0.1:8787; port 0
                       picks a free port)
  --tls-cert FILE      serve HTTPS with this certificate (PEM; with --tls-key)
  --tls-key FILE       the certificate's private key (PEM)
  --code CODE          issue a one-time coupling code, valid 10 minutes
                       (repeatable)
  --market FILE        answer market requests with this JSON file instead of
                       statistics of the uploaded events
  --clock-offset D     run the service's clock ahead of the system's by the
                       duration D (such as 1h; negative: behind)
  --updates DIR        serve the files of DIR (a release feed, setups) under
                       /updates/NAME, with Range requests
  --control            serve the /_control/ endpoints for tests (loopback only)
  --quiet              do not log requests on standard error
  --help               show this text
)";

// The flags as typed: ParseFlags checks only names and boolean values, and main or Server::Start
// checks the rest. An empty string means the flag was not given.
struct Flags {
  std::string listen = "127.0.0.1:8787";
  std::string tlsCert;
  std::string tlsKey;
  std::vector<std::string> codes;
  std::string market;
  std::string clockOffset;
  std::string updates;
  bool control = false;
  bool quiet = false;
  bool help = false;
};

// Flags as "-name value", "--name value", "--name=value"; booleans take no
// separate value.
bool ParseFlags(const std::vector<std::string>& args, Flags& flags, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or "--" is refused like any positional argument; "--" does not end the flags
    // here.
    if (!arg.starts_with('-') || arg == "-" || arg == "--") {
      error = fmt::format("unexpected argument {}", base::Quote(arg));
      return false;
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first '=', so "--code=a=b" gives the name "code" and the value "a=b".
    // "--market=" carries an empty value, which still counts as a value and does not take the next
    // argument.
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    // Booleans never look at the next argument: in "--quiet false" the word "false" is left for
    // the next round, which refuses it as unexpected. Only "--quiet=false" turns one off.
    if (arg == "control" || arg == "quiet" || arg == "help" || arg == "h") {
      bool on = true;
      if (value) {
        if (*value == "true" || *value == "1")
          on = true;
        else if (*value == "false" || *value == "0")
          on = false;
        else {
          error = fmt::format("invalid value {} for flag --{}", base::Quote(*value), arg);
          return false;
        }
      }
      (arg == "control" ? flags.control : arg == "quiet" ? flags.quiet : flags.help) = on;
      continue;
    }
    // Null stands for both "code", which is collected in a list, and an unknown name; the next
    // test tells them apart.
    std::string* target = arg == "listen"         ? &flags.listen
                          : arg == "tls-cert"     ? &flags.tlsCert
                          : arg == "tls-key"      ? &flags.tlsKey
                          : arg == "market"       ? &flags.market
                          : arg == "clock-offset" ? &flags.clockOffset
                          : arg == "updates"      ? &flags.updates
                                                  : nullptr;
    if (target == nullptr && arg != "code") {
      error = fmt::format("unknown flag -{}", arg);
      return false;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = fmt::format("flag needs an argument: -{}", arg);
        return false;
      }
      // The next argument is taken whatever it looks like, so "--listen --quiet" sets the address
      // to "--quiet". Advancing i keeps it from being read again as a flag.
      value = args[++i];
    }
    if (target != nullptr) {
      *target = *value;
    } else {
      // Codes add up, while a repeated single-value flag keeps its last value.
      flags.codes.push_back(*value);
    }
  }
  return true;
}

}  // namespace

// Exits with 2 when a flag's value is unusable (syntax, address, duration, code), with 1 when the
// market file or the server's start fails, and with 0 after --help or a stop signal.
int main(int argc, char** argv) {
  Flags flags;
  std::string error;
  if (!ParseFlags(std::vector<std::string>(argv + 1, argv + argc), flags, error)) {
    std::fprintf(stderr, "ambervale-devservice: %s\n\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (flags.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto address = devservice::ParseListenAddress(flags.listen);
  if (!address) {
    std::fprintf(stderr, "ambervale-devservice: %s\n", address.error().message().c_str());
    return 2;
  }

  devservice::Service::Options serviceOptions;
  if (!flags.clockOffset.empty()) {
    auto offset = base::ParseDuration(flags.clockOffset);
    if (!offset) {
      std::fprintf(stderr, "ambervale-devservice: --clock-offset: %s\n", offset.error().message().c_str());
      return 2;
    }
    serviceOptions.clockOffset = *offset;
  }
  if (!flags.market.empty()) {
    auto text = base::ReadFile(flags.market);
    if (!text) {
      std::fprintf(stderr, "ambervale-devservice: %s\n", text.error().message().c_str());
      return 1;
    }
    // Checked before the server starts, so a bad file ends the program here with its name in the
    // message.
    if (auto st = devservice::CheckMarketJSON(*text); !st) {
      std::fprintf(stderr, "ambervale-devservice: market file %s: %s\n", flags.market.c_str(),
                   st.error().message().c_str());
      return 1;
    }
    serviceOptions.marketJSON = std::move(*text);
  }
  auto service = std::make_shared<devservice::Service>(std::move(serviceOptions));
  // Codes are issued before the server listens, so the first request to arrive can already use
  // them.
  for (const auto& code : flags.codes) {
    auto issued = service->IssueCode(code);
    if (!issued) {
      std::fprintf(stderr, "ambervale-devservice: --code %s: %s\n", base::Quote(code).c_str(),
                   issued.error().message().c_str());
      return 2;
    }
  }

  devservice::Server::Options serverOptions;
  serverOptions.host = address->first;
  serverOptions.port = address->second;
  serverOptions.tlsCert = flags.tlsCert;
  serverOptions.tlsKey = flags.tlsKey;
  serverOptions.control = flags.control;
  serverOptions.updatesDir = flags.updates;
  serverOptions.logRequests = !flags.quiet;
  auto server = devservice::Server::Start(service, serverOptions);
  if (!server) {
    std::fprintf(stderr, "ambervale-devservice: %s\n", server.error().message().c_str());
    return 1;
  }
  // Start has already bound the socket, so whoever reads this line can connect at once. With port
  // 0 the URL holds the port that was picked, not 0.
  std::printf("listening on %s\n", (*server)->URL().c_str());
  // Stdout is buffered in full when it is a pipe; without the flush a parent process waiting for
  // the line would not see it.
  std::fflush(stdout);

  int signal = 0;
  // Both signals are blocked, so one that arrived during the start is still pending and is taken
  // here. A nonzero return is an error, not a signal, and the wait begins again.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  (*server)->Stop();
  return 0;
}
