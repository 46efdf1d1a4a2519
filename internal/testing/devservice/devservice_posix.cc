/*
 * Starts and stops the two service processes, one over HTTP and one over HTTPS. StartLocal builds
 * a Local with the temporary folder, the children and their endpoints, and puts it in the slot
 * behind Started() only once everything runs. StopLocal empties that slot first, so a later
 * StartLocal begins afresh. The slot has no lock.
 */
#include <csignal>
#include <cstdlib>
#include <memory>

#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/testing.h"

namespace testing_util {

namespace {

namespace fs = std::filesystem;

// A throwaway CA and a server certificate for 127.0.0.1 and localhost, made
// by the same script that test-services.sh uses.
[[nodiscard]] base::Status MakeCertificates(const testing_util::TempDir& dir) {
  const fs::path script = fs::path(AMBERVALE_SOURCE_DIR) / "tools" / "devservice" / "test-certificates.sh";
  // The folder is the script's only argument; StartLocal later names ca.pem, server.pem and
  // server.key in it.
  testing_util::ProgramResult r = testing_util::RunProgram(script, {dir.path().string()});
  if (r.exitCode != 0) {
    return std::unexpected(base::Errorf("{} failed ({}): {}", script.string(), r.exitCode, r.err));
  }
  return base::Ok();
}

// Members are destroyed in reverse order, so dir goes last, after the children that use its files.
struct Local {
  testing_util::TempDir dir;
  std::unique_ptr<base::ChildProcess> http;
  std::unique_ptr<base::ChildProcess> https;
  Endpoints endpoints;
};

// Returns a reference to the pointer itself, so that StartLocal can fill the slot and StopLocal
// can empty it.
std::unique_ptr<Local>& Started() {
  static std::unique_ptr<Local> local;
  return local;
}

[[nodiscard]] base::Result<std::unique_ptr<base::ChildProcess>> StartService(std::vector<std::string> extraArgs,
                                                                             std::string& url) {
  const fs::path program = testing_util::BuiltProgram("ambervale-devservice");
  if (!fs::exists(program)) {
    return std::unexpected(base::Errorf("{} is missing; build the target ambervale-devservice", program.string()));
  }
  // Port 0 lets the system pick a free port, so parallel test programs do not collide.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--control", "--quiet"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ASSIGN_OR_RETURN(auto child, base::ChildProcess::Start(program.string(), args));
  // The chosen address is known only from the service's own output, so url is set once this line
  // has arrived.
  ASSIGN_OR_RETURN(url, child->WaitForLine("listening on "));
  return child;
}

}  // namespace

[[nodiscard]] base::Result<Endpoints> StartLocal() {
  auto& local = Started();
  if (local) return local->endpoints;
  // Built aside: any early return below drops it and leaves the slot empty, so the next call tries
  // again.
  auto fresh = std::make_unique<Local>();
  // Both serve one folder of updates.
  const std::string updates = fresh->dir.Join("updates");
  std::error_code ec;
  fs::create_directories(updates, ec);
  if (ec) return std::unexpected(base::Errorf("create {}: {}", updates, ec.message()));
  fresh->endpoints.http.updatesDir = updates;
  ASSIGN_OR_RETURN(fresh->http, StartService({"--updates", updates}, fresh->endpoints.http.url));
  // Has to come before the HTTPS service starts, whose arguments name the certificate files.
  RETURN_IF_ERROR(MakeCertificates(fresh->dir));
  Endpoint https{.caFile = fresh->dir.Join("ca.pem"), .updatesDir = updates};
  const std::vector<std::string> tls = {
      "--tls-cert", fresh->dir.Join("server.pem"), "--tls-key", fresh->dir.Join("server.key"), "--updates", updates};
  ASSIGN_OR_RETURN(fresh->https, StartService(tls, https.url));
  // Copied only now, because StartService has just filled in https.url.
  fresh->endpoints.https = https;
  local = std::move(fresh);
  return local->endpoints;
}

[[nodiscard]] base::Status StopLocal() {
  auto& local = Started();
  if (!local) return base::Ok();
  // The move leaves the slot null, even if stopping a child fails below.
  std::unique_ptr<Local> stopping = std::move(local);
  for (auto* child : {stopping->http.get(), stopping->https.get()}) {
    ASSIGN_OR_RETURN(int code, child->Stop(SIGTERM));
    // The service has to answer SIGTERM with an orderly exit; any code but 0 is reported as an
    // error.
    if (code != 0) return std::unexpected(base::Errorf("ambervale-devservice exited with code {}", code));
  }
  return base::Ok();
}

}  // namespace testing_util
