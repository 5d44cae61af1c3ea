// Sense data as the ASPI caller expects it: fixed format (response code
// 70h/71h). SAS and some SATA-behind-SAS disks answer in descriptor format
// (72h/73h); the pass-through converts those in this one place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qvl::linux_scsi {

// Returns `sense` in fixed format. Descriptor-format sense becomes 18 bytes of
// fixed sense: sense key, ASC and ASCQ in bytes 2, 12 and 13, the information
// descriptor in bytes 3-6 (with VALID when it fits 32 bits), command-specific
// information in 8-11, FRU in 14, sense-key-specific in 15-17 and the
// filemark/EOM/ILI bits of the stream and block descriptors in byte 2, and
// the ATA registers of an ATA status return descriptor (09h) where an ATA
// PASS-THROUGH answer in fixed format carries them: ERROR, STATUS, DEVICE and
// COUNT(7:0) in bytes 3-6, the extend and upper-nonzero flags in byte 8 and
// LBA(7:0), (15:8), (23:16) in bytes 9-11.
// Truncated or malformed descriptors are skipped, never read past the end.
// Anything that is not descriptor format (fixed, vendor, empty) is returned
// unchanged.
std::vector<std::uint8_t> ToFixedSense(std::span<const std::uint8_t> sense);

}  // namespace qvl::linux_scsi
