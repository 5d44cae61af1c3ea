// Window, dialog and control style bits, with the values dialog templates
// carry, so templates read as they were written and the framework can test
// the same bits.
#pragma once

#include "platform/win32/windows_types.h"

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000u;
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_MINIMIZE = 0x20000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_DLGFRAME = 0x00400000u;
constexpr DWORD WS_VSCROLL = 0x00200000u;
constexpr DWORD WS_HSCROLL = 0x00100000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_THICKFRAME = 0x00040000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;  // same bit as WS_GROUP, on top-level windows
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000u;  // same bit as WS_TABSTOP, on top-level windows

constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001u;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200u;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000u;
constexpr DWORD WS_EX_CONTROLPARENT = 0x00010000u;

// Dialog styles.
constexpr DWORD DS_SETFONT = 0x0040u;
constexpr DWORD DS_MODALFRAME = 0x0080u;
constexpr DWORD DS_3DLOOK = 0x0004u;
constexpr DWORD DS_CONTROL = 0x0400u;
constexpr DWORD DS_CENTER = 0x0800u;

// Buttons.
constexpr DWORD BS_PUSHBUTTON = 0x0000u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;
constexpr DWORD BS_CHECKBOX = 0x0002u;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003u;
constexpr DWORD BS_RADIOBUTTON = 0x0004u;
constexpr DWORD BS_GROUPBOX = 0x0007u;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009u;
constexpr DWORD BS_TYPEMASK = 0x000Fu;
constexpr DWORD BS_PUSHLIKE = 0x1000u;

// Edits.
constexpr DWORD ES_LEFT = 0x0000u;
constexpr DWORD ES_MULTILINE = 0x0004u;
constexpr DWORD ES_AUTOVSCROLL = 0x0040u;
constexpr DWORD ES_AUTOHSCROLL = 0x0080u;
constexpr DWORD ES_READONLY = 0x0800u;
constexpr DWORD ES_NUMBER = 0x2000u;

// Statics.
constexpr DWORD SS_LEFT = 0x0000u;
constexpr DWORD SS_ICON = 0x0003u;
constexpr DWORD SS_BITMAP = 0x000Eu;
constexpr DWORD SS_TYPEMASK = 0x001Fu;

// Tree view.
constexpr DWORD TVS_HASBUTTONS = 0x0001u;
constexpr DWORD TVS_HASLINES = 0x0002u;
constexpr DWORD TVS_LINESATROOT = 0x0004u;
constexpr DWORD TVS_DISABLEDRAGDROP = 0x0010u;
constexpr DWORD TVS_SHOWSELALWAYS = 0x0020u;

// List view.
constexpr DWORD LVS_REPORT = 0x0001u;
constexpr DWORD LVS_TYPEMASK = 0x0003u;
constexpr DWORD LVS_SINGLESEL = 0x0004u;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008u;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000u;
constexpr DWORD LVS_NOSORTHEADER = 0x8000u;

// Up-down.
constexpr DWORD UDS_WRAP = 0x0001u;
constexpr DWORD UDS_SETBUDDYINT = 0x0002u;
constexpr DWORD UDS_ALIGNRIGHT = 0x0004u;
constexpr DWORD UDS_ALIGNLEFT = 0x0008u;
constexpr DWORD UDS_AUTOBUDDY = 0x0010u;
constexpr DWORD UDS_ARROWKEYS = 0x0020u;
constexpr DWORD UDS_NOTHOUSANDS = 0x0080u;

// Dialog and message box results, and the standard button numbers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
