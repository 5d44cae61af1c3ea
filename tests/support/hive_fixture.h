// A registry hive of the test's own, installed as the machine hive for the
// registry calls of the tool and the driver. The file-backed one is also
// named by QVL_REGISTRY, so programs the test starts use the same hive.
// Nothing a test does reaches the system hive.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry/hive.h"
#include "support/temp_dir.h"
#include "platform/registry/machine_hive.h"

namespace qvl::test {

// A fresh hive file, the machine hive while the object lives.
class TempHive {
 public:
  TempHive() : path_(dir_.File("registry.db")) {
    hive_ = registry::Hive::Open(path_);
    EXPECT_TRUE(hive_->usable()) << hive_->lastError();
    registry::SetMachineHive(hive_);
    setenv("QVL_REGISTRY", path_.c_str(), 1);
  }
  ~TempHive() {
    registry::SetMachineHive(nullptr);
    unsetenv("QVL_REGISTRY");
  }
  TempHive(const TempHive&) = delete;
  TempHive& operator=(const TempHive&) = delete;

  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  registry::Hive& hive() const { return *hive_; }

 private:
  TempDir dir_;
  std::string path_;
  std::shared_ptr<registry::Hive> hive_;
};

// An in-memory hive, the machine hive while the object lives.
class MemoryHive {
 public:
  MemoryHive() : hive_(registry::Hive::OpenInMemory()) { registry::SetMachineHive(hive_); }
  ~MemoryHive() { registry::SetMachineHive(nullptr); }
  MemoryHive(const MemoryHive&) = delete;
  MemoryHive& operator=(const MemoryHive&) = delete;
  registry::Hive& hive() const { return *hive_; }

 private:
  std::shared_ptr<registry::Hive> hive_;
};

}  // namespace qvl::test
