// The framework tests' own resources: a few dialogs, strings and pictures
// with numbers of their own, handed to the framework through a provider as a
// program hands over its own.
#pragma once

#include "platform/ui/resource_provider.h"

// Dialogs.
constexpr UINT IDD_TEST_HOST = 9001;    // top level: system menu, minimise box, a tree
constexpr UINT IDD_TEST_ABOUT = 9002;   // small modal box with an icon and OK
constexpr UINT IDD_TEST_EMPTY = 9010;   // child page without controls, the largest page
constexpr UINT IDD_TEST_TEXT = 9011;    // child page: group box, multi-line edit, list
constexpr UINT IDD_TEST_NUMBER = 9012;  // child page: check box, number with up-down, lone up-down
constexpr UINT IDD_TEST_CHOICE = 9013;  // child page: tree and a group of three radio buttons

// Controls.
constexpr int IDC_TEST_TREE = 9100;
constexpr int IDC_TEST_GROUP = 9101;
constexpr int IDC_TEST_HEADER = 9102;
constexpr int IDC_TEST_LIST = 9103;
constexpr int IDC_TEST_CHECK = 9104;
constexpr int IDC_TEST_NUMBER = 9105;
constexpr int IDC_TEST_SPIN = 9106;
constexpr int IDC_TEST_LONE_SPIN = 9107;
constexpr int IDC_TEST_CHOICE_TREE = 9108;
constexpr int IDC_TEST_FIRST = 9109;
constexpr int IDC_TEST_SECOND = 9110;
constexpr int IDC_TEST_THIRD = 9111;

// Strings.
constexpr UINT IDS_TEST_EMPTY = 9200;
constexpr UINT IDS_TEST_TEXT = 9201;
constexpr UINT IDS_TEST_CHOICE = 9202;

// Pictures: a 32 by 32 strip of two images with blue as key, and two icons.
constexpr UINT IDB_TEST_STRIP = 9300;
constexpr UINT IDI_TEST_SQUARE = 9400;
constexpr UINT IDI_TEST_ROUND = 9401;

// A system menu command of the host.
constexpr UINT IDM_TEST_COMMAND = 0x0020;

const qvl::ui::ResourceProvider& TestResources();
