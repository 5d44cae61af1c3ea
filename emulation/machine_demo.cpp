// The built-in demo machine: two adapters with one device of every type and
// the special cases the tool treats apart. emulation/machines/demo.json
// describes the same machine; a test keeps the two equal.
#include <cstring>

#include "emulation/machine.h"

namespace qvl::emulation {
namespace {

AdapterModel MakeAdapter(std::uint8_t number, const char* name, std::uint8_t pathId, std::uint8_t maxTargets,
                         std::uint32_t ioAddress) {
  AdapterModel adapter;
  adapter.number = number;
  adapter.scsiId = 7;
  std::memcpy(adapter.identifier.data(), name, std::strlen(name));
  adapter.identifier[std::strlen(name)] = pathId;
  adapter.unique[unique_field::kAlignmentLow] = 0x03;  // buffers aligned on 4 bytes
  adapter.unique[unique_field::kFlags] = 0x02;         // residual byte counts reported
  adapter.unique[unique_field::kMaxTargets] = maxTargets;
  adapter.unique[unique_field::kMaxTransfer + 0] = 0xFF;  // 16 MB - 1
  adapter.unique[unique_field::kMaxTransfer + 1] = 0xFF;
  adapter.unique[unique_field::kMaxTransfer + 2] = 0xFF;
  adapter.ioAddress = ioAddress;
  return adapter;
}

DeviceModel MakeDevice(std::uint8_t target, std::uint8_t lun, std::uint8_t type, const char* vendor,
                       const char* product, const char* revision) {
  DeviceModel model;
  model.target = target;
  model.lun = lun;
  model.type = type;
  model.vendor = vendor;
  model.product = product;
  model.revision = revision;
  return model;
}

DeviceModel Disk(std::uint8_t target, const char* product, const char* revision, std::uint64_t blocks) {
  auto model = MakeDevice(target, 0, device_type::kDisk, "ARDENT", product, revision);
  model.capabilities = 0x32;  // WBus16, Sync, CmdQue
  model.blocks = blocks;
  model.spinUpMs = 4000;
  model.spinDownMs = 1500;
  return model;
}

void Add(Machine::AdapterSlot& slot, DeviceModel model) {
  slot.devices.push_back(std::make_unique<Device>(std::move(model)));
}

}  // namespace

std::unique_ptr<Machine> Machine::Demo() {
  std::vector<AdapterSlot> adapters(2);

  // Adapter 0: a narrow ISA adapter with 8 targets.
  AdapterSlot& narrow = adapters[0];
  narrow.model = MakeAdapter(0, "KESTREL 1650", 0x00, 8, 0x330);
  {
    auto system = Disk(0, "AR-4300N", "0412", 8388608);  // 4 GB
    system.partitions = {{63, 4194241, 0x07}, {4194304, 4194304, 0x06}};
    system.serialNumber = "3KB08Q42";
    system.naa = 0x50014EE0A1B2C3D4;
    Add(narrow, std::move(system));

    auto parked = Disk(1, "AR-2100N", "0308", 4110480);
    parked.stopped = true;
    parked.spinUpMs = 6000;
    parked.serialNumber = "2RA41177";
    parked.naa = 0x50014EE0A1B2C3E5;
    Add(narrow, std::move(parked));

    auto zip = MakeDevice(2, 0, device_type::kDisk, "VORTAN", "ZIP 100", "J.03");
    zip.rmb = true;
    zip.blocks = 196608;
    zip.spinUpMs = 2500;
    zip.spinDownMs = 1000;
    zip.pages = {0x01, 0x02, 0x05, 0x08, 0x0A, 0x20};
    Add(narrow, std::move(zip));

    auto jaz = MakeDevice(3, 0, device_type::kDisk, "VORTAN", "jaz 1GB", "G.60");
    jaz.rmb = true;
    jaz.capabilities = 0x10;
    jaz.blocks = 2091050;
    jaz.mediumPresent = false;  // cartridge out: the cache probe still asks for the caching page
    jaz.spinUpMs = 5000;
    jaz.spinDownMs = 2000;
    Add(narrow, std::move(jaz));

    auto cd = MakeDevice(4, 0, device_type::kCdRom, "LUMERA", "CDR-3240S", "1.07");
    cd.rmb = true;
    cd.capabilities = 0x10;
    cd.blocks = 333000;
    cd.blockSize = 2048;
    cd.spinUpMs = 3000;
    cd.spinDownMs = 800;
    cd.savedPagesSupported = false;
    Add(narrow, std::move(cd));

    // A tape drive with its cartridge loader answering at LUN 1.
    auto tape = MakeDevice(5, 0, device_type::kTape, "TARNLEY", "TD-4000 DAT", "2.10");
    tape.rmb = true;
    tape.versions = 0x02;
    tape.capabilities = 0x10;
    tape.spinUpMs = 8000;
    tape.spinDownMs = 12000;
    Add(narrow, std::move(tape));
    auto loader = MakeDevice(5, 1, device_type::kChanger, "TARNLEY", "TD-4000 LOADER", "2.10");
    Add(narrow, std::move(loader));

    auto optical = MakeDevice(6, 0, device_type::kOptical, "ORBIS", "MO-640 OPTICAL", "1.20");
    optical.rmb = true;
    optical.blocks = 310352;
    optical.blockSize = 2048;
    optical.mediumPresent = false;
    optical.spinUpMs = 3500;
    optical.spinDownMs = 1500;
    Add(narrow, std::move(optical));
  }

  // Adapter 1: a wide PCI adapter with 16 targets; bus 1 follows its name.
  AdapterSlot& wide = adapters[1];
  wide.model = MakeAdapter(1, "MARLOW 7900UW", 0x01, 16, 0xE800);
  {
    auto data = Disk(0, "AR-9100W", "1.02", 17783240);
    data.capabilities = 0x32;  // WBus16, Sync, CmdQue
    data.partitions = {{63, 17783177, 0x07}};
    // The disk was set up with its read cache off and that saved.
    data.pageOverrides = {{0x08, {}, {0x08, 0x12, 0x05}}};
    Add(wide, std::move(data));

    auto printer = MakeDevice(2, 0, device_type::kPrinter, "PELWORTH", "PS-820 PRINTER", "3.1");
    Add(wide, std::move(printer));

    auto processor = MakeDevice(3, 0, device_type::kProcessor, "HP", "PX-4 PROCESSOR", "3.02");
    Add(wide, std::move(processor));

    auto worm = MakeDevice(4, 0, device_type::kWorm, "ORBIS", "WO-1300 WORM", "2.04");
    worm.rmb = true;
    worm.blocks = 1218000;
    worm.blockSize = 1024;
    worm.spinUpMs = 3000;
    worm.spinDownMs = 1500;
    Add(wide, std::move(worm));

    auto scanner = MakeDevice(5, 0, device_type::kScanner, "PELWORTH", "IMAGEDESK 600", "1.4");
    Add(wide, std::move(scanner));

    auto bridge = MakeDevice(8, 0, device_type::kCommunications, "NETTRA", "SL-10 LAN BRIDGE", "0.91");
    Add(wide, std::move(bridge));

    // An old SCSI-1 disk: the tool sends it no mode page commands.
    auto old = Disk(10, "AR-1050S", "A2", 2050860);
    old.versions = 0x01;
    old.responseFormat = 0x00;
    old.capabilities = 0x00;
    Add(wide, std::move(old));
  }
  return std::make_unique<Machine>(std::move(adapters));
}

}  // namespace qvl::emulation
