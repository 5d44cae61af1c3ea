// What a failed iSCSI connection or login comes down to, in words a user
// can act on ("connection refused", "CHAP failed"), instead of the
// initiator library's internal text, which may also be left over from an
// earlier command.
#pragma once

#include <chrono>
#include <string>

#include "platform/aspi/iscsi_config.h"

namespace qvl::aspi {

// Why no TCP connection to the portal can be made, found by trying one of
// our own within `deadline`: "connection refused", "host name not found",
// "no route to host", "no connection within the time bound"... When the
// connection does open, "the target accepted the connection and then
// dropped it".
std::string ProbeConnectFailure(const IscsiTargetAddress& target, std::chrono::steady_clock::time_point deadline);

// A login the target answered with a failure: the iSCSI login status the
// library's text carries ("Status: ...(515)") in words. `withChap` tells an
// authentication failure of our account from a target that wants one.
std::string LoginRejection(const std::string& libraryText, bool withChap);

// Why an open connection ended, from its socket (-1 when the library has
// already closed it): the socket's own error, else that the peer closed it.
std::string ConnectionLossCause(int fd);

}  // namespace qvl::aspi
