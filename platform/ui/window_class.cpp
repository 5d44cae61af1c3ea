#include "platform/ui/window_class.h"

#include <unistd.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>
#include <map>
#include <mutex>
#include <string>

namespace {

// A message travels as three little-endian 64-bit words (message, wParam,
// lParam); the answer is the procedure's result as one word.
constexpr qint64 kMessageBytes = 24;
constexpr qint64 kAnswerBytes = 8;

// Connecting to a live socket is immediate; only a process too busy to
// accept would take longer, and its window then counts as not there.
constexpr int kConnectMs = 5000;

struct RegisteredClass {
  UINT style;
  WNDPROC procedure;
};

std::mutex classesMutex;
std::map<std::string, RegisteredClass>& Classes() {
  static std::map<std::string, RegisteredClass> classes;
  return classes;
}

ATOM nextAtom = 0xC000;  // where the platform numbers registered classes

QByteArray Words(std::initializer_list<quint64> words) {
  QByteArray bytes;
  for (quint64 word : words) {
    char le[8];
    qToLittleEndian(word, le);
    bytes.append(le, 8);
  }
  return bytes;
}

quint64 WordAt(const QByteArray& bytes, int index) { return qFromLittleEndian<quint64>(bytes.constData() + 8 * index); }

bool SomeoneAnswers(const QString& name) {
  QLocalSocket probe;
  probe.connectToServer(name);
  return probe.waitForConnected(kConnectMs);
}

}  // namespace

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
  if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName || !*windowClass->lpszClassName) {
    return 0;
  }
  std::lock_guard lock(classesMutex);
  auto [it, added] = Classes().emplace(windowClass->lpszClassName,
                                       RegisteredClass{windowClass->style, windowClass->lpfnWndProc});
  return added ? nextAtom++ : 0;
}

BOOL UnregisterClassA(LPCSTR className) {
  if (!className) return FALSE;
  std::lock_guard lock(classesMutex);
  return Classes().erase(className) > 0;
}

LRESULT DefWindowProcA(CClassWindow* window, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)wParam;
  (void)lParam;
  if (message == WM_CLOSE && window) window->DestroyWindow();
  return 0;
}

BOOL SendMessageToClassWindow(LPCSTR className, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (!className) return FALSE;
  QLocalSocket socket;
  socket.connectToServer(CClassWindow::EndpointName(className));
  if (!socket.waitForConnected(kConnectMs)) return FALSE;
  socket.write(Words({message, static_cast<quint64>(wParam), static_cast<quint64>(lParam)}));
  socket.flush();
  // As long as the owner takes to handle it: it may be in the middle of a
  // device command.
  while (socket.bytesAvailable() < kAnswerBytes && socket.state() == QLocalSocket::ConnectedState) {
    if (!socket.waitForReadyRead(-1)) break;
  }
  if (result) {
    *result = socket.bytesAvailable() >= kAnswerBytes ? static_cast<LRESULT>(WordAt(socket.read(kAnswerBytes), 0)) : 0;
  }
  return TRUE;
}

CClassWindow::CClassWindow() = default;

CClassWindow::~CClassWindow() {
  // Without its procedure: the owner is going away.
  m_procedure = nullptr;
  delete m_server.data();
}

QString CClassWindow::EndpointName(LPCSTR className) {
  QString display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = QGuiApplication::platformName();
  display.replace(QLatin1Char('/'), QLatin1Char('_'));
  return QStringLiteral("%1-%2-%3").arg(QString::fromLatin1(className)).arg(getuid()).arg(display);
}

BOOL CClassWindow::Create(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width, int height) {
  (void)style;
  (void)x;
  (void)y;
  (void)width;
  (void)height;
  if (m_server || !className) return FALSE;
  WNDPROC procedure = nullptr;
  {
    std::lock_guard lock(classesMutex);
    auto it = Classes().find(className);
    if (it == Classes().end()) return FALSE;
    procedure = it->second.procedure;
  }
  const QString name = EndpointName(className);
  auto* server = new QLocalServer();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  bool listening = false;
  if (!SomeoneAnswers(name)) {
    // Whatever is left under the name belongs to a process that died.
    QLocalServer::removeServer(name);
    listening = server->listen(name);
  }
  if (!listening) {
    delete server;
    return FALSE;
  }
  m_server = server;
  m_procedure = procedure;
  m_title = title ? title : "";
  QObject::connect(server, &QLocalServer::newConnection, server, [this] { OnConnection(); });
  return TRUE;
}

BOOL CClassWindow::IsWindow() const { return m_server != nullptr; }

CString CClassWindow::GetWindowText() const { return m_title; }

void CClassWindow::OnConnection() {
  while (QLocalSocket* socket = m_server ? m_server->nextPendingConnection() : nullptr) {
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { OnReadable(socket); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0) OnReadable(socket);
  }
}

void CClassWindow::OnReadable(QLocalSocket* socket) {
  while (socket->bytesAvailable() >= kMessageBytes) {
    const QByteArray message = socket->read(kMessageBytes);
    ++m_answering;
    const LRESULT result = SendMessage(static_cast<UINT>(WordAt(message, 0)), static_cast<WPARAM>(WordAt(message, 1)),
                                       static_cast<LPARAM>(WordAt(message, 2)));
    --m_answering;
    socket->write(Words({static_cast<quint64>(result)}));
    socket->flush();
    // The procedure may have destroyed the window.
    if (!m_server) return;
  }
}

LRESULT CClassWindow::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (!m_server) return 0;
  if (m_procedure) return m_procedure(this, message, wParam, lParam);
  return DefWindowProcA(this, message, wParam, lParam);
}

BOOL CClassWindow::DestroyWindow() {
  if (!m_server) return FALSE;
  if (m_procedure) m_procedure(this, WM_DESTROY, 0, 0);
  QLocalServer* server = m_server.data();
  m_server = nullptr;
  m_procedure = nullptr;
  server->close();
  // The socket being answered is the server's child: it goes once the
  // answer is out.
  if (m_answering > 0) {
    server->deleteLater();
  } else {
    delete server;
  }
  m_title = CString();
  return TRUE;
}
