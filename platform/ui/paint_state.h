// Inside the framework: which window is painting now, so a paint context is
// only made inside that window's paint notification, as the platform allows.
#pragma once

class QWidget;

namespace qvl::ui {

QWidget* PaintingWidget();

class PaintScope {
 public:
  explicit PaintScope(QWidget* widget);
  ~PaintScope();
  PaintScope(const PaintScope&) = delete;
  PaintScope& operator=(const PaintScope&) = delete;

 private:
  QWidget* m_previous;
};

}  // namespace qvl::ui
