// The node pictures the pages paint beside a device's header, and the
// key-colour drawing they and the logo use.
#pragma once

#include "platform/ui/afx_types.h"

class CDC;
class CBitmap;
class CWnd;

// Draws the whole of `bitmap` with its top-left corner at x, y; every pixel
// of `keyColour` shows the target's current background colour instead.
void DrawTransparentBitmap(CDC* pDC, int x, int y, CBitmap* bitmap, COLORREF keyColour);

// The bitmap number of a node's picture: kind 0 the root, 1 an adapter,
// 2 a device (record is its DeviceRecord); 0 when there is none to draw.
UINT DevicePictureId(int nodeKind, const void* record);

// Draws the node's picture at x, y with pure blue as the key colour.
void DrawDevicePicture(int nodeKind, const void* record, CDC* pDC, int x, int y);

// The device's picture 15 units inside the group box `groupId` of `page`, as
// every device page shows it. Nothing when the page has no such box.
void DrawDevicePictureInGroup(CWnd* page, CDC* pDC, int groupId, int nodeKind, const void* record);

// The picture `bitmap` beside the button `buttonId` of `page`: `right` units
// past the button's right edge and `up` above its top edge, its blue key
// colour transparent.
void DrawPictureBesideButton(CWnd* page, CDC* pDC, int buttonId, UINT bitmap, int right, int up);
