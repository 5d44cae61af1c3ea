// Sense data in words, as SCSI tools print it for a support engineer: the
// sense key's name and the additional sense code and qualifier, with their
// meaning where it is one of the common ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// "NOT READY" for key 2; "RESERVED (Fh)" style for keys without a name.
std::string SenseKeyName(std::uint8_t key);

// "sense key NOT READY, ASC/ASCQ 04h/02h (logical unit not ready,
// initializing command required)" from fixed or descriptor format sense;
// "no sense data" when `sense` holds neither.
std::string DescribeSense(std::span<const std::uint8_t> sense);
