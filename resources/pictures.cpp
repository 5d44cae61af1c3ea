/*
 * Turns the compiled-in SVG sources into the images the tool asks for. A bitmap is rendered into
 * an antialiased ARGB layer, flattened to an opaque image whose background is exactly its key
 * colour, and cached by number under a mutex. An icon is rendered afresh on each call and keeps
 * its alpha. A 16-colour bitmap is mapped onto the standard palette, skipping the key entry so
 * that drawn pixels never merge into the background.
 */
#include "resources/pictures.h"

#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "resources/resource.h"

namespace qvl::res {
namespace {

// Opaque ARGB key colours. kBlue is entry 12 and kBlack entry 0 of kStandard.
constexpr QRgb kBlue = 0xFF0000FFu;
constexpr QRgb kBlack = 0xFF000000u;

// Every bitmap renders at 256 colours with a blue key, except the logo: 16 colours, black key.
const std::array<BitmapInfo, 19> kBitmaps{{
    {IDB_ADAPTER, ":/qvl/svg/163_adapter.svg", 96, 48, kBlue, 256, "a host adapter card"},
    {IDB_SCSI, ":/qvl/svg/164_scsi.svg", 96, 48, kBlue, 256, "a computer chained to SCSI devices"},
    {IDB_DISK, ":/qvl/svg/165_disk.svg", 96, 48, kBlue, 256, "a disk drive"},
    {IDB_CDROM, ":/qvl/svg/166_cdrom.svg", 96, 48, kBlue, 256, "a CD-ROM drive"},
    {IDB_ZIP, ":/qvl/svg/167_zip.svg", 96, 48, kBlue, 256, "a ZIP drive and cartridge"},
    {IDB_OPTICAL, ":/qvl/svg/168_optical.svg", 96, 48, kBlue, 256, "an optical memory drive and cartridge"},
    {IDB_PRINTER, ":/qvl/svg/169_printer.svg", 96, 48, kBlue, 256, "a printer"},
    {IDB_PROCESSOR, ":/qvl/svg/170_processor.svg", 96, 48, kBlue, 256, "a processor chip"},
    {IDB_SCANNER, ":/qvl/svg/171_scanner.svg", 96, 48, kBlue, 256, "a flatbed scanner"},
    {IDB_TAPE, ":/qvl/svg/172_tape.svg", 96, 48, kBlue, 256, "a tape drive and cassette"},
    {IDB_WORM, ":/qvl/svg/173_worm.svg", 96, 48, kBlue, 256, "a write-once disc being written"},
    {IDB_CHANGER, ":/qvl/svg/174_changer.svg", 96, 48, kBlue, 256, "a medium changer"},
    {IDB_JAZ, ":/qvl/svg/177_jaz.svg", 96, 48, kBlue, 256, "a jaz drive and cartridge"},
    {IDB_LOGO, ":/qvl/svg/180_logo.svg", 210, 190, kBlack, 16, "the logo"},
    {IDB_EJECT, ":/qvl/svg/198_eject.svg", 32, 32, kBlue, 256, "the eject symbol"},
    {IDB_LOCK, ":/qvl/svg/199_lock.svg", 32, 32, kBlue, 256, "a closed padlock"},
    {IDB_UNLOCK, ":/qvl/svg/200_unlock.svg", 32, 32, kBlue, 256, "an open padlock"},
    {IDB_POWERUP, ":/qvl/svg/201_powerup.svg", 96, 48, kBlue, 256, "a battery jump-starting a drive"},
    {IDB_POWERDOWN, ":/qvl/svg/202_powerdown.svg", 96, 48, kBlue, 256, "a sleeper in bed"},
}};

// Icons carry no key colour; their transparency comes straight from the rendered alpha.
const std::array<IconInfo, 13> kIcons{{
    {IDR_MAINFRAME, ":/qvl/svg/icon128_app.svg", 32, 32, "the application"},
    {IDI_ADAPTER, ":/qvl/svg/icon141_adapter.svg", 24, 16, "a host adapter"},
    {IDI_SCSI, ":/qvl/svg/icon142_scsi.svg", 24, 16, "SCSI devices"},
    {IDI_CDROM, ":/qvl/svg/icon144_cdrom.svg", 24, 16, "a CD-ROM"},
    {IDI_TAPE, ":/qvl/svg/icon148_tape.svg", 24, 16, "a tape"},
    {IDI_DISK, ":/qvl/svg/icon151_disk.svg", 24, 16, "a disk"},
    {IDI_CHANGER, ":/qvl/svg/icon152_changer.svg", 24, 16, "a medium changer"},
    {IDI_OPTICAL, ":/qvl/svg/icon153_optical.svg", 24, 16, "an optical cartridge"},
    {IDI_PROCESSOR, ":/qvl/svg/icon154_processor.svg", 24, 16, "a processor"},
    {IDI_SCANNER, ":/qvl/svg/icon155_scanner.svg", 24, 16, "a scanner"},
    {IDI_MODEPAGE, ":/qvl/svg/icon176_modepage.svg", 16, 16, "a mode page"},
    {IDI_ABOUT, ":/qvl/svg/icon187_about.svg", 32, 32, "the logo emblem"},
    {IDI_WORM, ":/qvl/svg/icon191_worm.svg", 24, 16, "a write-once disc"},
}};

// The order matters: Indexed8 pixels store positions in this list.
constexpr std::array<QRgb, 16> kStandard{{
    0xFF000000u, 0xFF800000u, 0xFF008000u, 0xFF808000u, 0xFF000080u, 0xFF800080u, 0xFF008080u, 0xFFC0C0C0u,
    0xFF808080u, 0xFFFF0000u, 0xFF00FF00u, 0xFFFFFF00u, 0xFF0000FFu, 0xFFFF00FFu, 0xFF00FFFFu, 0xFFFFFFFFu,
}};

QImage RenderLayer(const char* source, QSize size) {
  QImage layer(size, QImage::Format_ARGB32);
  // Clearing to alpha 0 lets Flatten read every pixel the SVG leaves uncovered as background.
  layer.fill(Qt::transparent);
  QSvgRenderer renderer(QString::fromLatin1(source));
  // An unreadable source gives a null image, which RenderBitmap refuses to cache.
  if (!renderer.isValid()) return {};
  QPainter painter(&layer);
  painter.setRenderHint(QPainter::Antialiasing);
  // Scales the whole SVG onto the full layer, whatever its own aspect.
  renderer.render(&painter, QRectF(0, 0, size.width(), size.height()));
  return layer;
}

int Distance(QRgb a, QRgb b) {
  // Squared RGB distance with alpha ignored. At most 3 × 255² = 195075, which fits an int.
  int dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
  return dr * dr + dg * dg + db * db;
}

// Nearest standard colour other than the key, so drawing never turns
// transparent.
int NearestStandard(QRgb colour, QRgb key) {
  // -1 marks "none chosen yet". The strict < keeps the earlier entry on a tie: near-black
  // (10,10,10) against a black key scores 14124 for maroon, green and navy alike, and maroon
  // (entry 1) wins.
  int best = -1;
  for (int i = 0; i < static_cast<int>(kStandard.size()); ++i) {
    if (kStandard[i] == key) continue;
    if (best < 0 || Distance(colour, kStandard[i]) < Distance(colour, kStandard[best])) best = i;
  }
  return best;
}

// The edge against the background is decided per pixel (half covered or
// more is drawing), so the background is the key colour and nothing else;
// inside the drawing the antialiasing stays.
QImage Flatten(const QImage& layer, const BitmapInfo& info) {
  // Forcing alpha to FF makes the key compare equal to the opaque colours that qRgb builds.
  const QRgb key = info.key | 0xFF000000u;
  // A count of 16 selects the indexed path; any other count gives RGB32.
  const bool standard = info.colours == 16;
  QImage out(layer.size(), standard ? QImage::Format_Indexed8 : QImage::Format_RGB32);
  // The palette must be set before any index is written.
  if (standard) out.setColorTable(QList<QRgb>(kStandard.begin(), kStandard.end()));
  // For the logo's black key this is entry 0.
  const int keyIndex = static_cast<int>(std::find(kStandard.begin(), kStandard.end(), key) - kStandard.begin());
  for (int y = 0; y < layer.height(); ++y) {
    for (int x = 0; x < layer.width(); ++x) {
      const QRgb px = layer.pixel(x, y);
      // Alpha 127 counts as background, 128 as drawing, so antialiased edges snap to one or the
      // other.
      const bool background = qAlpha(px) < 128;
      const QRgb colour = qRgb(qRed(px), qGreen(px), qBlue(px));
      if (standard) {
        out.setPixel(x, y, background ? keyIndex : NearestStandard(colour, key));
      } else if (background) {
        out.setPixel(x, y, key);
      } else {
        // A drawn pixel that happens to equal the key moves by one step.
        out.setPixel(x, y, colour == key ? (key ^ 0x00000001u) : colour);
      }
    }
  }
  return out;
}

// Guards the cache map. It is held across rendering, so concurrent requests for one number render
// it once.
std::mutex cacheMutex;
std::map<UINT, QImage>& BitmapCache() {
  static std::map<UINT, QImage> cache;
  return cache;
}

}  // namespace

// Each of these three spans borrows its static table, in table order.
std::span<const BitmapInfo> AllBitmaps() { return kBitmaps; }
std::span<const IconInfo> AllIcons() { return kIcons; }
std::span<const QRgb> StandardColours() { return kStandard; }

// Linear search; null for an unknown number.
const BitmapInfo* FindBitmap(UINT id) {
  auto it = std::find_if(kBitmaps.begin(), kBitmaps.end(), [id](const BitmapInfo& b) { return b.id == id; });
  return it == kBitmaps.end() ? nullptr : &*it;
}

const IconInfo* FindIcon(UINT id) {
  auto it = std::find_if(kIcons.begin(), kIcons.end(), [id](const IconInfo& i) { return i.id == id; });
  return it == kIcons.end() ? nullptr : &*it;
}

QImage RenderBitmap(UINT id) {
  const BitmapInfo* info = FindBitmap(id);
  if (!info) return {};
  // The lock is taken only after the lookup, since the tables never change.
  std::lock_guard lock(cacheMutex);
  auto& cache = BitmapCache();
  auto it = cache.find(id);
  // Callers get a QImage copy, which Qt shares implicitly with the cached image.
  if (it != cache.end()) return it->second;
  QImage layer = RenderLayer(info->source, QSize(info->width, info->height));
  // A failed render is not cached, so the next call tries again.
  if (layer.isNull()) return {};
  QImage image = Flatten(layer, *info);
  cache.emplace(id, image);
  return image;
}

QImage RenderIcon(UINT id, QSize size) {
  const IconInfo* info = FindIcon(id);
  if (!info) return {};
  // An empty size, including the default QSize() or a zero side, selects the natural size.
  if (size.isEmpty()) size = QSize(info->width, info->height);
  // Icons are not cached: each call renders anew at the requested size.
  return RenderLayer(info->source, size);
}

}  // namespace qvl::res
