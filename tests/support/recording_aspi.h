// Puts a recorder between the tool's bound SendASPI32Command and the library,
// so tests see every request block exactly as the tool submitted it.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "platform/aspi/wnaspi32.h"
#include "tool/scsi/AspiBinding.h"

namespace qvl::test {

class RecordingAspi {
 public:
  RecordingAspi() {
    real_ = pfnSendASPI32Command;
    current_ = this;
    pfnSendASPI32Command = &Record;
  }
  ~RecordingAspi() {
    pfnSendASPI32Command = real_;
    current_ = nullptr;
  }

  // SC_EXEC_SCSI_CMD blocks as they were handed over.
  const std::vector<SRB_ExecSCSICmd>& Commands() const { return commands_; }
  int Aborts() const { return aborts_; }

  int CountOpcode(std::uint8_t opcode) const {
    int n = 0;
    for (const auto& c : commands_) n += c.CDBByte[0] == opcode ? 1 : 0;
    return n;
  }
  std::vector<std::uint8_t> Opcodes() const {
    std::vector<std::uint8_t> ops;
    for (const auto& c : commands_) ops.push_back(c.CDBByte[0]);
    return ops;
  }
  void Clear() { commands_.clear(); }

  // Called with each SC_EXEC_SCSI_CMD block just before the library gets it.
  std::function<void(const SRB_ExecSCSICmd&)> beforeSend;

 private:
  static DWORD Record(void* srb) {
    auto* header = static_cast<SRB_Header*>(srb);
    if (header->SRB_Cmd == SC_EXEC_SCSI_CMD) {
      SRB_ExecSCSICmd copy;
      std::memcpy(&copy, srb, sizeof copy);
      current_->commands_.push_back(copy);
      if (current_->beforeSend) current_->beforeSend(copy);
    } else if (header->SRB_Cmd == SC_ABORT_SRB) {
      ++current_->aborts_;
    }
    return current_->real_(srb);
  }

  static inline RecordingAspi* current_ = nullptr;
  SendASPI32CommandFn real_ = nullptr;
  std::vector<SRB_ExecSCSICmd> commands_;
  int aborts_ = 0;
};

}  // namespace qvl::test
