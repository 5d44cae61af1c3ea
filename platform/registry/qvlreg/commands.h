// qvlreg, the registry editor for the command line:
//
//   qvlreg query KEY [/v NAME]
//   qvlreg add KEY [/v NAME [/t TYPE] [/d DATA]] [/f]
//   qvlreg delete KEY [/v NAME] [/f]
//   qvlreg export KEY FILE [/y]
//   qvlreg import FILE
//
// KEY starts with HKEY_LOCAL_MACHINE (or HKLM). TYPE is REG_DWORD, REG_SZ
// (the default) or REG_BINARY. Without /f, replacing or deleting asks on the
// input for Yes; no answer cancels. Each command changes the hive in one
// transaction, so a failed one changes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qvl::qvlreg {

// Runs one command line (without the program name). Returns the exit code:
// 0 on success, 1 on any failure, with the reason on `err`.
int RunQvlreg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::qvlreg
