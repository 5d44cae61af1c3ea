/*
 * Asks the running qvlpwrd for its status over the control socket and turns its record of one disk
 * into the lines `qvl power` prints. AskDaemonAbout sends a single status request with a
 * five-second timeout. It reports each failure as a one-line problem: the daemon does not run, it
 * refuses the caller, or its answer cannot be read. Otherwise it marks the view reached and keeps
 * the disk record whose address equals the given kernel address. DaemonViewText formats only that
 * view, and it prints record fields that are missing as "?" or as a fallback phrase.
 */
#include "tool/cli/DaemonState.h"

#include <cstdio>
#include <cstdlib>

#include "driver/qvlpwrd/control_client.h"
#include "driver/qvlpwrd/daemon_requests.h"

namespace {

constexpr char kDefaultSocket[] = "/run/qvlpwrd/QVLPWR";
// The daemon answers from memory; a daemon that takes longer is stuck.
constexpr int kTimeoutMs = 5000;

// Two blanks, then the label padded to 24 columns; a value too long for the 160-byte buffer is cut
// short.
std::string Line(const char* label, const std::string& value) {
  char text[160];
  std::snprintf(text, sizeof text, "  %-24s %s\n", label, value.c_str());
  return text;
}

// Anything that is not a number, null included, prints as "?".
std::string Number(const nlohmann::json& value) {
  return value.is_number() ? std::to_string(value.get<long long>()) : std::string("?");
}

}  // namespace

DaemonView AskDaemonAbout(const std::string& kernelAddress) {
  DaemonView view;
  const char* given = std::getenv("QVLPWRD_SOCKET");
  // An empty QVLPWRD_SOCKET counts as unset.
  const std::string socket = given != nullptr && *given != '\0' ? given : kDefaultSocket;
  qvl::qvlpwrd::ControlReply reply;
  std::string error;
  // The daemon's own requests take no output length: their answer is as
  // long as it needs to be.
  if (!qvl::qvlpwrd::SendControlRequest(socket, qvl::qvlpwrd::kDaemonStatusJson, {}, 0, reply, error,
                                        qvl::qvlpwrd::kMaxReplyOutput, kTimeoutMs)) {
    // The client's own error text is carried into the problem line.
    view.problem = "does not run (" + error + ")";
    return view;
  }
  if (reply.status == qvl::qvlpwrd::kStatusAccessDenied) {
    view.problem = "answers only root and the qvltools group";
    return view;
  }
  // The last argument turns exceptions off, so bad JSON gives a discarded value, which the next
  // check tests, and does not throw.
  const auto status = nlohmann::json::parse(reply.output.begin(), reply.output.end(), nullptr, false);
  if (reply.status != 0 || status.is_discarded() || !status.contains("disks")) {
    view.problem = "answered what could not be read";
    return view;
  }
  view.reached = true;
  for (const auto& disk : status["disks"]) {
    // Each match replaces the one before it, so the last record with the address wins; no match
    // leaves disk null, which reads as "does not hold this disk".
    if (disk.value("address", "") == kernelAddress) view.disk = disk;
  }
  return view;
}

std::string DaemonViewText(const DaemonView& view) {
  if (!view.reached) return Line("qvlpwrd", view.problem);
  if (view.disk.is_null()) return Line("qvlpwrd", "runs; it does not hold this disk");
  const auto& d = view.disk;
  std::string state = d.value("state", "?");
  // A null idleSeconds is skipped; e.g. state "idle", idleSeconds 120 and limit 600 give "idle,
  // idle 120 s of 600 s".
  if (d.contains("idleSeconds") && !d["idleSeconds"].is_null()) state += ", idle " + Number(d["idleSeconds"]) + " s";
  // A missing limit reads as 0, and any limit of 0 or less prints as no idle limit.
  const long long limit = d.value("idleLimitSeconds", 0LL);
  state += limit > 0 ? " of " + std::to_string(limit) + " s" : ", no idle limit";
  std::string text = Line("qvlpwrd holds it", state);
  const auto wear = d.value("wear", nlohmann::json::object());
  // Counts are shown only when page is "reported"; any other page value is printed as it stands,
  // and a missing wear object or page prints as "not reported".
  if (wear.value("page", "") == "reported") {
    text += Line("start-stop cycles", Number(wear.value("accumulatedStartStopCycles", nlohmann::json())) +
                                          " of " + Number(wear.value("specifiedStartStopCycles", nlohmann::json())) +
                                          " rated");
  } else {
    text += Line("start-stop cycles", wear.value("page", std::string("not reported")));
  }
  return text;
}
