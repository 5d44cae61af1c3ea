/*
 * Draws bitmaps with one colour made transparent, and picks and places the picture for a tree
 * node. DrawTransparentBitmap builds a one-bit mask of the key colour, paints the target's
 * background into a working copy wherever the mask is set, then copies the result to the target in
 * one blit. The other functions choose a bitmap by node kind and device type, or find a control on
 * the page, and draw through it at a position offset from that control.
 */
#include "tool/pages/DevicePicture.h"

#include "platform/ui/afxwin.h"
#include "platform/ui/gdi.h"
#include "resources/resource.h"
#include "tool/model/device_records.h"

namespace {
// Pattern where the source is set, destination elsewhere.
constexpr DWORD kBrushWhereMaskSet = 0x00E20746u;
}  // namespace

void DrawTransparentBitmap(CDC* pDC, int x, int y, CBitmap* bitmap, COLORREF keyColour) {
  if (!pDC || !bitmap) return;
  BITMAP info{};
  // Returns without drawing when the bitmap's size cannot be read.
  if (!bitmap->GetBitmap(&info)) return;
  const int width = info.bmWidth;
  const int height = info.bmHeight;

  CDC imageDC, maskDC, workDC;
  imageDC.CreateCompatibleDC(pDC);
  maskDC.CreateCompatibleDC(pDC);
  workDC.CreateCompatibleDC(pDC);

  CBitmap mask;
  mask.CreateBitmap(width, height, 1, 1, nullptr);
  CBitmap work;
  work.CreateCompatibleBitmap(pDC, width, height);

  CBitmap* oldImage = imageDC.SelectObject(bitmap);
  CBitmap* oldMask = maskDC.SelectObject(&mask);
  CBitmap* oldWork = workDC.SelectObject(&work);

  // Mask: white where the bitmap shows the key colour.
  imageDC.SetBkColor(keyColour);
  // Copying colour into a one-bit bitmap turns pixels of the source's background colour white and
  // all others black, which is why the key colour is set as the background just before.
  maskDC.BitBlt(0, 0, width, height, &imageDC, 0, 0, SRCCOPY);

  // A working copy, painted with the target's background where the mask is
  // set (white mask bits arrive as all ones, black as zeros).
  workDC.BitBlt(0, 0, width, height, &imageDC, 0, 0, SRCCOPY);
  CBrush background(pDC->GetBkColor());
  CBrush* oldBrush = workDC.SelectObject(&background);
  workDC.SetBkColor(RGB(255, 255, 255));
  workDC.SetTextColor(RGB(0, 0, 0));
  workDC.BitBlt(0, 0, width, height, &maskDC, 0, 0, kBrushWhereMaskSet);

  pDC->BitBlt(x, y, width, height, &workDC, 0, 0, SRCCOPY);

  // Each DC gets its original objects back before the locals are destroyed, so the mask, work
  // bitmap, brush and caller's bitmap are no longer selected when they are freed or reused.
  workDC.SelectObject(oldBrush);
  workDC.SelectObject(oldWork);
  maskDC.SelectObject(oldMask);
  imageDC.SelectObject(oldImage);
}

UINT DevicePictureId(int nodeKind, const void* record) {
  // Kind 0 needs no record; kind 1 draws only with one; kind 2 needs a DeviceRecord, and any other
  // kind draws nothing.
  if (nodeKind == 0) return IDB_SCSI;
  if (nodeKind == 1) return record ? IDB_ADAPTER : 0;
  if (nodeKind != 2 || !record) return 0;
  const auto* device = static_cast<const DeviceRecord*>(record);
  switch (device->deviceType) {
    case 0:
      if (device->removableClass == kRemovableZip) return IDB_ZIP;
      if (device->removableClass == kRemovableJaz) return IDB_JAZ;
      return IDB_DISK;
    case 1: return IDB_TAPE;
    case 2: return IDB_PRINTER;
    // Type 3 shows the scanner picture for the kRemovableHp class and the processor picture
    // otherwise.
    case 3: return device->removableClass == kRemovableHp ? IDB_SCANNER : IDB_PROCESSOR;
    case 4: return IDB_WORM;
    case 5: return IDB_CDROM;
    case 6: return IDB_SCANNER;
    case 7: return IDB_OPTICAL;
    case 8: return IDB_CHANGER;
    // Types 9 and above have no picture of their own: they show the SCSI
    // devices picture, as their tree image is the root's.
    default: return IDB_SCSI;
  }
}

void DrawDevicePicture(int nodeKind, const void* record, CDC* pDC, int x, int y) {
  UINT id = DevicePictureId(nodeKind, record);
  if (id == 0) return;
  CBitmap picture;
  if (!picture.LoadBitmap(id)) return;
  DrawTransparentBitmap(pDC, x, y, &picture, RGB(0, 0, 255));
}

void DrawDevicePictureInGroup(CWnd* page, CDC* pDC, int groupId, int nodeKind, const void* record) {
  CWnd* group = page->GetDlgItem(groupId);
  if (!group) return;
  CRect pageRect, box;
  page->GetWindowRect(&pageRect);
  group->GetWindowRect(&box);
  DrawDevicePicture(nodeKind, record, pDC, box.left - pageRect.left + 15, box.top - pageRect.top + 15);
}

void DrawPictureBesideButton(CWnd* page, CDC* pDC, int buttonId, UINT bitmap, int right, int up) {
  CWnd* button = page->GetDlgItem(buttonId);
  if (!button) return;
  CBitmap picture;
  if (!picture.LoadBitmap(bitmap)) return;
  CRect pageRect, rect;
  page->GetWindowRect(&pageRect);
  button->GetWindowRect(&rect);
  DrawTransparentBitmap(pDC, rect.right - pageRect.left + right, rect.top - pageRect.top - up, &picture,
                        RGB(0, 0, 255));
  // Frees the bitmap explicitly after drawing, whereas DrawDevicePicture leaves that to the
  // CBitmap destructor.
  picture.DeleteObject();
}
