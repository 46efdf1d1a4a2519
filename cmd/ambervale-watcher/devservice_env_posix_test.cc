/*
 * Runs two copies of the service program on loopback, one plain and one with TLS, and gives their
 * addresses to the tests. StartLocal builds a private Local record, makes the certificates between
 * the two starts, and moves the record into a process-wide slot once both services are up.
 * StopLocal empties that slot and stops the children. The slot has no lock, so both functions must
 * be called from one thread.
 */
#include <csignal>
#include <cstdlib>
#include <memory>

#include "cmd/ambervale-watcher/devservice_env_test.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/testing/testing.h"

namespace app::devservice_env {

namespace {

namespace fs = std::filesystem;

// A throwaway CA and a server certificate for 127.0.0.1 and localhost.
constexpr const char* kOpenSSLConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = ambervale test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

base::Status MakeCertificates(const testing_util::TempDir& dir) {
  testing_util::WriteFile(dir.Join("openssl.cnf"), kOpenSSLConfig);
  const std::string cnf = dir.Join("openssl.cnf");
  // The order matters: the third command signs server.csr from the second with ca.key and ca.pem
  // from the first. -nodes leaves the keys unencrypted, so nothing waits for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.Join("ca.key"), "-out", dir.Join("ca.pem"), "-days",
       "2"},
      {"req", "-new", "-config", cnf, "-subj", "/CN=localhost", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.Join("server.key"), "-out", dir.Join("server.csr")},
      {"x509", "-req", "-in", dir.Join("server.csr"), "-CA", dir.Join("ca.pem"), "-CAkey", dir.Join("ca.key"),
       "-set_serial", "2", "-days", "2", "-extfile", cnf, "-extensions", "server_ext", "-out",
       dir.Join("server.pem")},
  };
  for (const auto& args : steps) {
    auto r = base::RunProcess("openssl", args);
    if (!r && base::IsNotExist(r.error())) {
      return std::unexpected(base::Error("the openssl tool is not installed (scripts/setup.sh test)"));
    }
    if (!r) return std::unexpected(r.error());
    if (r->exit_code != 0) {
      return std::unexpected(base::Errorf("openssl {} failed ({}): {}", args[0], r->exit_code, r->err));
    }
  }
  return base::Ok();
}

// Members are destroyed in reverse order, so the child handles go before the directory that holds
// the certificate files.
struct Local {
  testing_util::TempDir dir;
  std::unique_ptr<base::ChildProcess> http;
  std::unique_ptr<base::ChildProcess> https;
  Endpoints endpoints;
};

// Returns a reference so that callers can fill or empty the slot; null means that nothing is
// started.
std::unique_ptr<Local>& Started() {
  static std::unique_ptr<Local> local;
  return local;
}

base::Result<std::unique_ptr<base::ChildProcess>> StartService(std::vector<std::string> extraArgs,
                                                                       std::string& url) {
  const fs::path program = testing_util::BuiltProgram("ambervale-devservice");
  if (!fs::exists(program)) {
    return std::unexpected(base::Errorf("{} is missing; build the target ambervale-devservice", program.string()));
  }
  // Port 0 makes the kernel pick a free port, so the two services cannot collide. The real address
  // is known only from the line that the child prints, which is why url is set after the wait.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--control", "--quiet"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ASSIGN_OR_RETURN(auto child, base::ChildProcess::Start(program.string(), args));
  ASSIGN_OR_RETURN(url, child->WaitForLine("listening on "));
  return child;
}

}  // namespace

base::Result<Endpoints> StartLocal() {
  auto& local = Started();
  if (local) return local->endpoints;
  auto fresh = std::make_unique<Local>();
  ASSIGN_OR_RETURN(fresh->http, StartService({}, fresh->endpoints.http.url));
  RETURN_IF_ERROR(MakeCertificates(fresh->dir));
  Endpoint https{.caFile = fresh->dir.Join("ca.pem")};
  const std::vector<std::string> tls = {"--tls-cert", fresh->dir.Join("server.pem"), "--tls-key",
                                        fresh->dir.Join("server.key")};
  ASSIGN_OR_RETURN(fresh->https, StartService(tls, https.url));
  fresh->endpoints.https = https;
  // Any earlier failure returns with the slot still null and drops the partial record, so a later
  // call starts afresh.
  local = std::move(fresh);
  return local->endpoints;
}

base::Status StopLocal() {
  auto& local = Started();
  if (!local) return base::Ok();
  // Emptying the slot first means that even after a failed stop, StartLocal would start new
  // services instead of returning old addresses.
  std::unique_ptr<Local> stopping = std::move(local);
  for (auto* child : {stopping->http.get(), stopping->https.get()}) {
    ASSIGN_OR_RETURN(int code, child->Stop(SIGTERM));
    if (code != 0) return std::unexpected(base::Errorf("ambervale-devservice exited with code {}", code));
  }
  return base::Ok();
}

}  // namespace app::devservice_env
