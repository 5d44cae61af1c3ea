#include "tool/shell/MarkerWindow.h"

#include <unistd.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

namespace {

// A message travels as three little-endian 64-bit words (message, wParam,
// lParam); the answer is the procedure's result as one word.
constexpr qint64 kMessageBytes = 24;
constexpr qint64 kAnswerBytes = 8;

// Connecting to a live socket is immediate; only a copy too busy to accept
// would take longer, and it then counts as not answering.
constexpr int kConnectMs = 5000;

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

CMarkerWindow::CMarkerWindow() = default;

CMarkerWindow::~CMarkerWindow() {
  // Without its procedure: the owner is going away.
  m_procedure = nullptr;
  delete m_server.data();
}

QString CMarkerWindow::MarkerName(LPCSTR className) {
  QString display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = QGuiApplication::platformName();
  display.replace(QLatin1Char('/'), QLatin1Char('_'));
  return QStringLiteral("%1-%2-%3").arg(QString::fromLatin1(className)).arg(getuid()).arg(display);
}

bool CMarkerWindow::SendToRunningCopy(LPCSTR className, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  QLocalSocket socket;
  socket.connectToServer(MarkerName(className));
  if (!socket.waitForConnected(kConnectMs)) return false;
  socket.write(Words({message, static_cast<quint64>(wParam), static_cast<quint64>(lParam)}));
  socket.flush();
  // As long as the other copy takes to handle it: it may be in the middle
  // of a device command.
  while (socket.bytesAvailable() < kAnswerBytes && socket.state() == QLocalSocket::ConnectedState) {
    if (!socket.waitForReadyRead(-1)) break;
  }
  if (result) *result = socket.bytesAvailable() >= kAnswerBytes ? static_cast<LRESULT>(WordAt(socket.read(kAnswerBytes), 0)) : 0;
  return true;
}

BOOL CMarkerWindow::Create(LPCSTR className, Procedure procedure) {
  if (m_server) return FALSE;
  const QString name = MarkerName(className);
  auto* server = new QLocalServer();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  bool listening = false;
  if (!SomeoneAnswers(name)) {
    // Whatever is left under the name belongs to a copy that died.
    QLocalServer::removeServer(name);
    listening = server->listen(name);
  }
  if (!listening) {
    delete server;
    return FALSE;
  }
  m_server = server;
  m_procedure = procedure;
  QObject::connect(server, &QLocalServer::newConnection, server, [this] { OnConnection(); });
  return TRUE;
}

BOOL CMarkerWindow::IsCreated() const { return m_server != nullptr; }

void CMarkerWindow::OnConnection() {
  while (QLocalSocket* socket = m_server ? m_server->nextPendingConnection() : nullptr) {
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { OnReadable(socket); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0) OnReadable(socket);
  }
}

void CMarkerWindow::OnReadable(QLocalSocket* socket) {
  while (socket->bytesAvailable() >= kMessageBytes) {
    const QByteArray message = socket->read(kMessageBytes);
    ++m_answering;
    const LRESULT result = SendMessage(static_cast<UINT>(WordAt(message, 0)), static_cast<WPARAM>(WordAt(message, 1)),
                                       static_cast<LPARAM>(WordAt(message, 2)));
    --m_answering;
    socket->write(Words({static_cast<quint64>(result)}));
    socket->flush();
    // The procedure may have closed the marker.
    if (!m_server) return;
  }
}

LRESULT CMarkerWindow::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (!m_server) return 0;
  if (m_procedure) return m_procedure(this, message, wParam, lParam);
  return DefMarkerProc(this, message, wParam, lParam);
}

BOOL CMarkerWindow::DestroyWindow() {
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
  return TRUE;
}

LRESULT DefMarkerProc(CMarkerWindow* marker, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)wParam;
  (void)lParam;
  if (message == WM_CLOSE) marker->DestroyWindow();
  return 0;
}
