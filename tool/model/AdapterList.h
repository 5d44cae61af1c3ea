// The process-wide adapter list, its device lists, and the filling of an
// adapter record from a host adapter inquiry.
#pragma once

#include <cstdint>

#include "tool/model/device_records.h"

// Fills `record` from the inquiry's fields: the identifier's printable part
// becomes the name, the first byte that is not printable the path ID.
void FillAdapterRecord(AdapterRecord* record, std::uint8_t adapterNumber, std::uint8_t scsiId,
                       const std::uint8_t identifier[16], const std::uint8_t unique[16]);

// Links `record` at the tail of the adapter list.
void AppendAdapterRecord(AdapterRecord* record);

// Links `record` at the tail of `adapter`'s device list.
void AppendDeviceRecord(AdapterRecord* adapter, DeviceRecord* record);

// Frees every device record and adapter record, in list order, and empties
// the list.
void FreeAdapterList();
