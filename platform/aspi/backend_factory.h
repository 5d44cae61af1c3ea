// The transport chosen when QVL_ASPI is not set.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>

#include "platform/aspi/backend.h"

namespace qvl::aspi {

// The SCSI generic transport when it reaches at least one device; otherwise
// the built-in emulated machine, with one line on `errors` saying why and how
// to choose a transport, so that invented devices never pass for real ones.
// Devices the SCSI generic transport cannot address are named either way.
std::unique_ptr<Backend> AutomaticBackend(const std::filesystem::path& sysRoot, const std::filesystem::path& devRoot,
                                          std::ostream& errors);

}  // namespace qvl::aspi
