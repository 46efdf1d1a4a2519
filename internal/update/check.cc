/*
 * Asks the release feed for a newer version, once or again and again on a randomly spread
 * schedule. CheckForUpdate returns an error, an empty optional when the release is not newer, or
 * the release itself. RunCheckLoop waits before each check, the first included, then logs the
 * outcome and passes a newer release to OnNewer. It stops only through its wait or its context; a
 * failed check just leads to the next one.
 */
#include <random>

#include "internal/base/quote.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/update/update.h"
#include "internal/update/update_internal.h"

namespace update {

[[nodiscard]] base::Result<std::optional<Release>> CheckForUpdate(api::HTTPClient& http, const CheckSettings& settings,
                                                                  const base::Context& ctx) {
  if (!isHTTPSURL(settings.FeedURL)) {
    return std::unexpected(base::Wrapf(ErrNotHTTPS(), "release feed {}", base::Quote(settings.FeedURL)));
  }
  // Nothing but what any program sends: no device, no key, no cookie.
  api::HTTPRequest request{.url = settings.FeedURL,
                           .headers = {{"User-Agent", api::UserAgent()}, {"Accept", "application/json"}},
                           .method = api::HTTPMethod::kGet,
                           .maxRedirects = 5};
  // One byte beyond the limit tells a feed that is too large; the rest is
  // never read.
  ASSIGN_OR_RETURN(api::HTTPResponse response, http.Post(ctx, request, kMaxFeedSize + 1));
  if (response.status != 200) {
    return std::unexpected(base::Wrapf(ErrHTTPStatus(), "release feed answered {}", response.status));
  }
  if (response.body.size() > kMaxFeedSize) return std::unexpected(ErrFeedTooLarge());
  ASSIGN_OR_RETURN(Release release, VerifyFeed(response.body, settings.PublicKey));
  const std::string_view running =
      settings.RunningVersion.empty() ? buildinfo::kVersion : std::string_view(settings.RunningVersion);
  // IsNewer is also false when the running version does not parse, so such a program is told of no
  // update.
  if (!IsNewer(release.Version, running)) return std::optional<Release>{};
  return std::optional<Release>{std::move(release)};
}

namespace {

// A wait of base plus a part of spread picked by r: r's value modulo
// 2*spread+1 milliseconds, less spread when centered.
base::Duration spreadWait(base::Duration base, base::Duration spread, uint64_t r, bool centered) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spread).count();
  // The 1 makes both ends of the window reachable and keeps the modulo from dividing by zero when
  // spread is 0. With a centered spread of 10 ms the range is 21: r = 20 gives +10 ms, r = 25
  // gives 4 - 10 = -6 ms.
  const uint64_t range = static_cast<uint64_t>(centered ? 2 * ms : ms) + 1;
  const auto offset = static_cast<int64_t>(r % range) - (centered ? ms : 0);
  return base + std::chrono::milliseconds(offset);
}

}  // namespace

base::Duration FirstCheckDelay(uint64_t r) {
  return spreadWait(kFirstCheckMin, kFirstCheckMax - kFirstCheckMin, r, false);
}

base::Duration NextCheckDelay(uint64_t r) { return spreadWait(kCheckInterval, kCheckSpread, r, true); }

void RunCheckLoop(const base::Context& ctx, const CheckLoop& loop) {
  if (loop.Check.FeedURL.empty() || !loop.HTTP) return;
  base::Logger& log = loop.Logger ? *loop.Logger : *base::DefaultLogger();
  std::random_device device;
  const auto random = [&]() -> uint64_t {
    if (loop.Random) return loop.Random();
    // One call of the device yields 32 bits, so two make up the 64-bit value.
    return (uint64_t{device()} << 32) | device();
  };
  const auto wait = [&](base::Duration d) { return loop.Wait ? loop.Wait(ctx, d) : ctx.Sleep(d); };

  for (base::Duration next = FirstCheckDelay(random());; next = NextCheckDelay(random())) {
    if (!wait(next) || ctx.Done()) return;
    auto found = CheckForUpdate(*loop.HTTP, loop.Check, ctx);
    // A cancel during the request ends the loop here; otherwise it would be logged as a failed
    // check and reach AfterCheck.
    if (ctx.Done()) return;
    if (!found) {
      if (found.error().Is(ErrBadSignature())) {
        log.Error("release feed signature does not verify", {{"url", loop.Check.FeedURL}});
      } else {
        log.Debug("update check failed", {{"url", loop.Check.FeedURL}, {"error", found.error()}});
      }
    } else if (*found) {
      const Release& release = **found;
      const std::string_view running =
          loop.Check.RunningVersion.empty() ? buildinfo::kVersion : std::string_view(loop.Check.RunningVersion);
      log.Info("newer version available", {{"version", release.Version}, {"running", running}});
      if (loop.OnNewer) loop.OnNewer(release);
    } else {
      log.Debug("no newer version", {{"url", loop.Check.FeedURL}});
    }
    if (loop.AfterCheck) loop.AfterCheck(found);
  }
}

}  // namespace update
