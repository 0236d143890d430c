/*
 * Runs the mail servers and certificates that the mail tests talk to. TTestCertificates calls the
 * openssl command to build CAs, server certificates and chains in one folder, and hands out
 * certificate and key files by Kind, so it must be created before any TLS server starts.
 * TSmtpTestServer, THostileServer, TScriptedSmtpServer and TOAuthTestServer run Python scripts on
 * ports from TServerProcess::freePort; TDovecotServer writes a Dovecot configuration, user list
 * and Maildirs into a temporary folder and starts Dovecot. SMTP mail is read back from the JSON
 * and .eml files the script leaves in its store folder, while Dovecot mail is dropped straight
 * into Maildir folders.
 */
#include "mailtestservers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QHostAddress>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // True only if every byte was written; a short write counts as failure.
    return f.write(data) == data.size();
}

// Dovecot refuses to run mail processes as root: the mail files belong to its
// "dovecot" user.
void giveToMailUser(const QString &path)
{
    const passwd *pw = ::getpwnam("dovecot");
    // Only when running as root and a "dovecot" user exists; otherwise files keep their current
    // owner.
    if (!pw || ::geteuid() != 0)
        return;
    const QByteArray native = QFile::encodeName(path);
    // A failed chown stops the walk at this path, leaving anything below it unchanged.
    if (::chown(native.constData(), pw->pw_uid, pw->pw_gid) != 0)
        return;
    // Hidden entries are included, so a whole Maildir tree, subfolders such as ".Archive" too,
    // changes owner.
    if (QFileInfo(path).isDir()) {
        const QDir d(path);
        for (const QString &name : d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            giveToMailUser(d.filePath(name));
    }
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file reads as empty, which bundle takes as a missing certificate.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// A server must not outlive a test that crashed: it gets SIGTERM when the test dies.
void dieWithTest(TServerProcess &process)
{
    // The modifier runs in the child between fork and exec, so the parent-death signal is set on
    // the server process itself.
    process.process().setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// ---------------------------------------------------------------- certificates

bool TTestCertificates::run(const QStringList &args, QByteArray *output)
{
    QProcess p;
    // The working directory is the certificate folder, so the bare file names in the arguments
    // refer to files there.
    p.setWorkingDirectory(m_folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // A run that times out after 30 s, crashes or exits nonzero fails, and its merged output goes
    // into m_error.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2")
                      .arg(args.join(u' '), QString::fromLocal8Bit(p.readAll()));
        // Stops an openssl that has not finished, so a hung run does not stay behind.
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = p.readAll();
    return true;
}

bool TTestCertificates::makeServer(const QString &name, const QString &caName, const QString &san,
                                   const QStringList &validity, const QByteArray &extraExtensions)
{
    const QString ext = name + QStringLiteral(".ext");
    // Marks the certificate as no CA and for server authentication, with san as its subject
    // alternative names; extraExtensions follows the fixed lines, so authorityKeyIdOf's lines can
    // be added.
    writeFile(m_folder + u'/' + ext,
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=" + san.toLatin1() + "\n" + extraExtensions);
    // A new P-256 key without a passphrase and a signing request whose common name is the file
    // base name.
    if (!run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}))
        return false;
    // Without validity options the certificate is signed for three days; -CAcreateserial creates
    // the CA's serial file when it is missing.
    if (validity.isEmpty())
        return run({"x509", "-req", "-in", name + ".csr", "-CA", caName + ".crt", "-CAkey", caName + ".key",
                    "-CAcreateserial", "-out", name + ".crt", "-days", "3", "-sha256", "-extfile", ext});
    // Dates of our own choosing (in the past, say) need "openssl ca".
    writeFile(m_folder + QStringLiteral("/ca.cnf"),
              "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
              "serial = ca.serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
              "[any]\ncommonName = supplied\n");
    writeFile(m_folder + QStringLiteral("/index.txt"), {});
    writeFile(m_folder + QStringLiteral("/ca.serial"), "1000\n");
    // The validity options, such as the start and end date pair used for the expired certificate,
    // follow all the other arguments.
    return run(QStringList{"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", caName + ".crt", "-keyfile",
                           caName + ".key", "-in", name + ".csr", "-out", name + ".crt", "-extfile", ext}
               + validity);
}

// An authority key identifier extension that names the key of the CA name
// (what a forger copies from the real intermediate).
QByteArray TTestCertificates::authorityKeyIdOf(const QString &caName)
{
    QByteArray text;
    // The text after the first newline is the identifier in colon-separated hex; the colons are
    // removed before decoding.
    if (!run({"x509", "-in", caName + ".crt", "-noout", "-ext", "subjectKeyIdentifier"}, &text))
        return {};
    const QByteArray id = QByteArray::fromHex(text.mid(text.indexOf('\n') + 1).trimmed().replace(':', ""));
    // The lengths below are single short-form DER length bytes, valid up to 127; an identifier of
    // at most 100 bytes keeps id.size() + 2 within that.
    if (id.isEmpty() || id.size() > 100) {
        m_error = QStringLiteral("no subject key identifier in ") + caName;
        return {};
    }
    // AuthorityKeyIdentifier ::= SEQUENCE { [0] keyIdentifier }
    QByteArray der;
    // For a 20-byte identifier this gives 30 16 80 14 and then the 20 bytes: a SEQUENCE of 22
    // bytes holding the context tag [0] of length 20.
    der += char(0x30);
    der += char(id.size() + 2);
    der += char(0x80);
    der += char(id.size());
    der += id;
    return "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n2.5.29.35=DER:" + der.toHex() + "\n";
}

// The server's certificate followed by the certificates it names as issuers,
// as a server sends its chain.
bool TTestCertificates::bundle(const QString &name, const QStringList &issuers)
{
    QByteArray chain;
    // Any missing certificate ends the call before the bundle file is written.
    for (const QString &part : QStringList{name} + issuers) {
        const QByteArray pem = readFile(m_folder + u'/' + part + QStringLiteral(".crt"));
        if (pem.isEmpty()) {
            m_error = QStringLiteral("no certificate %1 to bundle").arg(part);
            return false;
        }
        chain += pem;
    }
    return writeFile(m_folder + u'/' + name + QStringLiteral(".chain.pem"), chain);
}

bool TTestCertificates::create(const QString &folder)
{
    // Made absolute because certFile and keyFile hand these paths to server processes that run in
    // other folders.
    m_folder = QDir(folder).absolutePath();
    QDir().mkpath(m_folder);
    // A self-signed CA valid for three days; its file base name and common name are given apart,
    // so the impostor can bear the intermediate's name.
    auto makeCa = [this](const QString &name, const QString &cn) {
        return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".crt", "-days", "3", "-sha256",
                    "-subj", "/CN=" + cn,
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    };
    // An intermediate CA signed by the trusted CA.
    auto makeIntermediate = [this]() {
        // pathlen:0 lets the intermediate sign leaves but no further CA; subjectKeyIdentifier=hash
        // gives it the key identifier that authorityKeyIdOf copies.
        writeFile(m_folder + QStringLiteral("/intermediate.ext"),
                  "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
        return run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "intermediate.key", "-out", "intermediate.csr", "-subj", "/CN=" + kIntermediateName})
            && run({"x509", "-req", "-in", "intermediate.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "intermediate.crt", "-days", "3", "-sha256", "-extfile",
                    "intermediate.ext"});
    };
    const QString local = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    // The steps stop at the first failure, leaving its message in m_error. Their order matters:
    // each CA exists before anything it signs, and authorityKeyIdOf("intermediate") is evaluated
    // only when its makeServer call is reached, after makeIntermediate has run.
    return makeCa(QStringLiteral("ca"), QStringLiteral("Pellimore Test CA"))
        && makeCa(QStringLiteral("otherca"), QStringLiteral("Untrusted Test CA"))
        && makeServer(QStringLiteral("localhost"), QStringLiteral("ca"), local)
        && makeServer(QStringLiteral("wrong.example"), QStringLiteral("ca"), QStringLiteral("DNS:wrong.example"))
        && makeServer(QStringLiteral("untrusted"), QStringLiteral("otherca"), local)
        && makeIntermediate()
        && makeServer(QStringLiteral("chained"), QStringLiteral("intermediate"), local)
        && bundle(QStringLiteral("chained"), {QStringLiteral("intermediate")})
        // Anyone can make a key of their own and a CA certificate that bears the
        // intermediate's name: a leaf signed with it names the real intermediate
        // as its issuer (name and key identifier), and travels with the real
        // intermediate.
        && makeCa(QStringLiteral("impostor"), kIntermediateName)
        && makeServer(QStringLiteral("forged"), QStringLiteral("impostor"), local, {},
                      authorityKeyIdOf(QStringLiteral("intermediate")))
        && bundle(QStringLiteral("forged"), {QStringLiteral("intermediate")})
        && makeServer(QStringLiteral("expired"), QStringLiteral("intermediate"), local,
                      {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"})
        && bundle(QStringLiteral("expired"), {QStringLiteral("intermediate")})
        // A server certificate is no CA: a leaf signed with the good leaf's key.
        && makeServer(QStringLiteral("subleaf"), QStringLiteral("chained"), local)
        && bundle(QStringLiteral("subleaf"), {QStringLiteral("chained"), QStringLiteral("intermediate")});
}

void TTestCertificates::trustForThisProcess() const
{
    // Points OpenSSL's default certificate file at caFile(), for TLS clients in this process that
    // use the default trust store.
    qputenv("SSL_CERT_FILE", QFile::encodeName(caFile()));
}

bool TTestCertificates::createTrusted(const QString &folder)
{
    QString where = folder;
    // With no folder given, the certificates go in a temporary folder that lives as long as this
    // object.
    if (where.isEmpty()) {
        m_ownFolder = std::make_unique<QTemporaryDir>();
        if (!m_ownFolder->isValid()) {
            m_error = QStringLiteral("no temporary folder for the certificates");
            return false;
        }
        where = m_ownFolder->path();
    }
    if (!create(where))
        return false;
    trustForThisProcess();
    return true;
}

static QString certBase(TTestCertificates::Kind kind)
{
    switch (kind) {
    case TTestCertificates::WrongHost: return QStringLiteral("wrong.example");
    case TTestCertificates::Untrusted: return QStringLiteral("untrusted");
    case TTestCertificates::Chain: return QStringLiteral("chained");
    case TTestCertificates::ForgedChain: return QStringLiteral("forged");
    case TTestCertificates::ExpiredChain: return QStringLiteral("expired");
    case TTestCertificates::LeafSignedChain: return QStringLiteral("subleaf");
    // Any kind not listed, the plain local certificate among them, uses the "localhost" files.
    default: return QStringLiteral("localhost");
    }
}

QString TTestCertificates::certFile(Kind kind) const
{
    // Chain kinds serve the .chain.pem bundle with their issuers; every other kind serves a single
    // certificate. Keys always share the base name.
    const bool chain = kind == Chain || kind == ForgedChain || kind == ExpiredChain || kind == LeafSignedChain;
    return m_folder + u'/' + certBase(kind) + (chain ? QStringLiteral(".chain.pem") : QStringLiteral(".crt"));
}

QString TTestCertificates::keyFile(Kind kind) const { return m_folder + u'/' + certBase(kind) + ".key"; }

// ---------------------------------------------------------------- received mail

QString TReceivedMail::header(const QString &name) const
{
    // First match, ignoring case as mail header names do; a missing header and an empty one both
    // give an empty string.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QStringList TReceivedMail::headerNames() const
{
    QStringList names;
    for (const auto &h : headers)
        names << h.first;
    return names;
}

QByteArray TReceivedMail::rawHeaderBlock() const
{
    // The header block ends at the first empty line; left(end + 2) keeps the last header's CRLF
    // but not the empty line. With no empty line the whole message counts as header.
    const int end = raw.indexOf("\r\n\r\n");
    return end < 0 ? raw : raw.left(end + 2);
}

namespace {
void collectParts(const QJsonObject &node, const QString &type, QList<QJsonObject> &out)
{
    // An empty type collects every node; the walk is depth-first with each parent before its
    // children.
    if (type.isEmpty() || node.value(QStringLiteral("type")).toString() == type)
        out << node;
    for (const QJsonValue &child : node.value(QStringLiteral("parts")).toArray())
        collectParts(child.toObject(), type, out);
}
} // namespace

QList<QJsonObject> TReceivedMail::parts(const QString &type) const
{
    QList<QJsonObject> out;
    collectParts(tree, type, out);
    return out;
}

QString TReceivedMail::partText(const QString &type) const
{
    const QList<QJsonObject> found = parts(type);
    // The last of the matching parts in that walk order.
    return found.isEmpty() ? QString() : found.constLast().value(QStringLiteral("text")).toString();
}

// ---------------------------------------------------------------- SMTP server

TSmtpTestServer::TSmtpTestServer() = default;
TSmtpTestServer::~TSmtpTestServer() { stop(); }

QString TSmtpTestServer::storeFolder() const { return m_dir.filePath(QStringLiteral("store")); }

bool TSmtpTestServer::start(const TTestCertificates &certs, const Options &o)
{
    // Stopping first lets a second start replace a running server.
    stop();
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // A fixed port (465) is shared by every test program that runs at the same
    // time: one server holds it at a time, until it stops.
    if (o.implicitTlsPort && o.tlsPortNumber) {
        const QByteArray lockFile = QFile::encodeName(
            QDir::temp().filePath(QStringLiteral("pellimore-test-port-%1.lock").arg(o.tlsPortNumber)));
        // The lock blocks until the other test program closes its descriptor; if it cannot be
        // taken the server starts without it. O_CLOEXEC keeps the descriptor, and so the lock, out
        // of the server process.
        m_portLock = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_portLock >= 0 && ::flock(m_portLock, LOCK_EX) != 0) {
            ::close(m_portLock);
            m_portLock = -1;
        }
    }
    m_port = TServerProcess::freePort();
    // A silent server gets no TLS port; otherwise the fixed port is used when given (465, say),
    // else a free one.
    m_tlsPort = o.implicitTlsPort && !o.silent ? (o.tlsPortNumber ? o.tlsPortNumber : TServerProcess::freePort()) : 0;
    // Draws again until the TLS port differs from the plain one.
    while (m_tlsPort && m_tlsPort == m_port)
        m_tlsPort = TServerProcess::freePort();
    QStringList args{QStringLiteral(PELLIMORE_SMTP_SERVER_SCRIPT), "--port", QString::number(m_port),
                     "--store", storeFolder(), "--cert", certs.certFile(o.cert), "--key",
                     certs.keyFile(o.cert)};
    if (m_tlsPort)
        args << "--tls-port" << QString::number(m_tlsPort);
    if (!o.user.isEmpty())
        args << "--user" << o.user << "--password" << o.password;
    if (o.requireAuth)
        args << "--require-auth";
    if (!o.starttls)
        args << "--no-starttls";
    if (!o.smtputf8)
        args << "--no-smtputf8";
    if (!o.pipelining)
        args << "--no-pipelining";
    if (o.silent)
        args << "--silent";
    if (o.sink)
        args << "--sink";
    for (const QString &a : o.refuse)
        args << "--refuse" << a;
    for (const QString &a : o.drop)
        args << "--drop" << a;
    for (const QString &a : o.dropOnce)
        args << "--drop-once" << a;
    if (!o.oauthIntrospect.isEmpty())
        args << "--oauth-introspect" << o.oauthIntrospect;
    if (o.oauthBearerOnly)
        args << "--oauth-bearer-only";
    if (!o.loginRefusal.isEmpty())
        args << "--login-refusal" << o.loginRefusal;
    if (o.dataDelaySecs > 0)
        args << "--data-delay" << QString::number(o.dataDelaySecs);
    // The Debian package of aiosmtpd belongs to the system interpreter.
    dieWithTest(m_process);
    if (!m_process.start(QStringLiteral("/usr/bin/python3"), args, m_port, 20000)) {
        m_error = m_process.errorString();
        return false;
    }
    // The TLS port is waited for here, for up to 10 s; if it stays shut the server is stopped and
    // its output reported.
    if (m_tlsPort && !TServerProcess::waitForPort(m_tlsPort, 10000)) {
        m_error = QStringLiteral("the TLS port did not open: ") + m_process.output();
        stop();
        return false;
    }
    return true;
}

void TSmtpTestServer::stop()
{
    m_process.stop();
    if (m_portLock >= 0)
        ::close(m_portLock);  // releases the fixed port for the next server
    // Cleared after closing, so a second stop does not close the descriptor again.
    m_portLock = -1;
}

int TSmtpTestServer::messageCount() const
{
    // Each received message leaves one .json file in the store, so the count is those files.
    return QDir(storeFolder()).entryList({QStringLiteral("*.json")}, QDir::Files).size();
}

bool TSmtpTestServer::waitForMessages(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Polls every 20 ms; once the count is reached it returns true, even with a zero timeout.
    while (messageCount() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

QList<TReceivedMail> TSmtpTestServer::messages() const
{
    QList<TReceivedMail> list;
    const QDir dir(storeFolder());
    // Sorted by file name, so the order follows the names the script gives the files.
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QJsonObject o = QJsonDocument::fromJson(readFile(dir.filePath(name))).object();
        TReceivedMail m;
        m.mailFrom = o.value("mail_from").toString();
        for (const QJsonValue &v : o.value("rcpt_tos").toArray())
            m.rcptTos << v.toString();
        m.helo = o.value("helo").toString();
        m.tls = o.value("tls").toBool();
        m.authUser = o.value("auth_user").toString();
        m.tree = o.value("tree").toObject();
        for (const QJsonValue &v : o.value("headers").toArray())
            m.headers.append({v.toArray().at(0).toString(), v.toArray().at(1).toString()});
        // The raw message is the .eml file with the same base name; completeBaseName strips only
        // the last suffix.
        m.raw = readFile(dir.filePath(QFileInfo(name).completeBaseName() + QStringLiteral(".eml")));
        list << m;
    }
    return list;
}

void TSmtpTestServer::clearMessages()
{
    QDir dir(storeFolder());
    // Removes the store with its files and makes it again, empty, so the script's store folder
    // still exists.
    dir.removeRecursively();
    QDir().mkpath(storeFolder());
}

void TSmtpTestServer::dropConnections()
{
    // Signals only while the server runs, so no SIGUSR1 goes to a process id that may have been
    // reused.
    if (m_process.isRunning())
        ::kill(pid_t(m_process.pid()), SIGUSR1);
}

// ---------------------------------------------------------------- Dovecot

TDovecotServer::TDovecotServer() = default;
TDovecotServer::~TDovecotServer() { stop(); }

QString TDovecotServer::maildir(const QString &user) const
{
    return m_dir.filePath(QStringLiteral("home/") + user + QStringLiteral("/Maildir"));
}

bool TDovecotServer::start(const TTestCertificates &certs, const QList<QPair<QString, QString>> &users,
                           TTestCertificates::Kind cert)
{
    stop();
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = m_dir.path();
    QList<quint16> ports;
    // Draws until four distinct, nonzero ports are found.
    while (ports.size() < 4) {
        const quint16 p = TServerProcess::freePort();
        if (p && !ports.contains(p))
            ports << p;
    }
    m_imap = ports[0];
    m_imaps = ports[1];
    m_pop3 = ports[2];
    m_pop3s = ports[3];

    QByteArray passwd;
    for (const auto &u : users) {
        // One passwd-file line per user: name, {PLAIN} and the password, then six empty fields, as
        // in "ana:{PLAIN}pw::::::".
        passwd += u.first.toUtf8() + ":{PLAIN}" + u.second.toUtf8() + "::::::\n";
        // Every Maildir needs its cur, new and tmp folders.
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(maildir(u.first) + u'/' + QLatin1String(sub));
    }
    writeFile(dir + "/passwd", passwd);
    QDir().mkpath(dir + "/run");
    QDir().mkpath(dir + "/state");

    // Dovecot's own users must reach the folder; mail belongs to its user "dovecot".
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                   | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                   | QFileDevice::ExeOther);
    // Done after the Maildirs are made, so the whole home tree changes owner.
    giveToMailUser(dir + "/home");
    const QString conf = QStringLiteral(R"(
base_dir = %1/run
state_dir = %1/state
log_path = /dev/stderr
info_log_path = /dev/stderr
protocols = imap pop3
listen = 127.0.0.1
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:%1/home/%u/Maildir
ssl = yes
ssl_cert = <%2
ssl_key = <%3
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u %1/passwd
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=%1/home/%u
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = %4
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %5
    ssl = yes
  }
}
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = 127.0.0.1
    port = %6
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = %7
    ssl = yes
  }
}
)")
                             .arg(dir, certs.certFile(cert), certs.keyFile(cert))
                             .arg(m_imap).arg(m_imaps).arg(m_pop3).arg(m_pop3s);
    QString oauth;
    if (!oauthIntrospectUrl.isEmpty()) {
        // Tokens are checked by introspection at the test's authorization server;
        // no password is accepted (PLAIN is offered beside the token mechanisms, as
        // Outlook and Gmail do, and finds no password database). Failed logins must not slow the next ones down
        // (anvil's auth penalty would delay answers up to 17 s).
        writeFile(dir + "/oauth2.conf.ext", QStringLiteral("introspection_mode = post\n"
                                                         "introspection_url = %1\n"
                                                         "username_attribute = username\n"
                                                         "active_attribute = active\n"
                                                         "active_value = true\n"
                                                         "force_introspection = yes\n")
                                                  .arg(oauthIntrospectUrl)
                                                  .toUtf8());
        oauth = QStringLiteral(R"(
auth_mechanisms = plain xoauth2 oauthbearer
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = %1/oauth2.conf.ext
}
)").arg(dir);
        // These edits match the literal text of conf above and do nothing if it changes: the plain
        // and login mechanism line goes, anvil gets its auth-penalty listener with mode 0, and the
        // first passdb block, up to its first '}', is cut so only the oauth2 passdb is left.
        QString base = conf;
        base.replace(QStringLiteral("auth_mechanisms = plain login\n"), QString());
        base.replace(QStringLiteral("service anvil {\n  chroot =\n}"),
                     QStringLiteral("service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n"
                                    "    mode = 0\n  }\n}"));
        const int p = base.indexOf(QStringLiteral("passdb {"));
        const int e = base.indexOf(u'}', p);
        base.remove(p, e - p + 1);
        // extraConfig comes last, so its settings follow everything written above.
        writeFile(dir + "/dovecot.conf", base.toUtf8() + oauth.toUtf8() + extraConfig.toUtf8());
    } else {
        writeFile(dir + "/dovecot.conf", conf.toUtf8() + extraConfig.toUtf8());
    }
    dieWithTest(m_process);
    // -F keeps Dovecot in the foreground, so the process stays the one that is later stopped.
    if (!m_process.start(QStringLiteral("/usr/sbin/dovecot"), {"-F", "-c", dir + "/dovecot.conf"}, m_imap,
                         20000)) {
        m_error = m_process.errorString();
        return false;
    }
    // The three other listeners are waited for here, up to 10 s each; any one that stays shut
    // stops Dovecot and reports its log.
    for (quint16 p : {m_imaps, m_pop3, m_pop3s}) {
        if (!TServerProcess::waitForPort(p, 10000)) {
            m_error = QStringLiteral("Dovecot did not open port %1: %2").arg(p).arg(m_process.output());
            stop();
            return false;
        }
    }
    return true;
}

void TDovecotServer::stop() { m_process.stop(); }

QString TDovecotServer::log() const { return const_cast<TServerProcess &>(m_process).output(); }

QString TDovecotServer::deliver(const QString &user, const QByteArray &raw, bool seen, const QString &folder)
{
    // A named folder is the ".name" subfolder of the Maildir, as createFolder makes it.
    const QString base = folder.isEmpty() ? maildir(user) : maildir(user) + QStringLiteral("/.") + folder;
    // Names that sort in delivery order, so that message numbers follow it.
    const QString unique = QStringLiteral("%1.M%2P%3R%4.pellimore")
                               .arg(QDateTime::currentSecsSinceEpoch())
                               .arg(++m_delivered, 6, 10, QLatin1Char('0'))
                               .arg(QCoreApplication::applicationPid())
                               .arg(QRandomGenerator::global()->bounded(1000000));
    const QString tmp = base + QStringLiteral("/tmp/") + unique;
    // Written in tmp and then renamed into new or cur, as Maildir requires, so Dovecot never sees
    // a half-written file.
    writeFile(tmp, raw);
    giveToMailUser(tmp);
    // Seen mail goes to cur with the info suffix ":2,S", the Seen flag; other mail goes to new
    // with no suffix.
    const QString target = seen ? base + QStringLiteral("/cur/") + unique + QStringLiteral(":2,S")
                                : base + QStringLiteral("/new/") + unique;
    QFile::rename(tmp, target);
    return QFileInfo(target).fileName();
}

void TDovecotServer::createFolder(const QString &user, const QString &name)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(maildir(user) + QStringLiteral("/.") + name + u'/' + QLatin1String(sub));
    // Appending means a second call with the same name adds a duplicate line.
    QFile f(maildir(user) + QStringLiteral("/subscriptions"));
    if (f.open(QIODevice::Append))
        f.write(name.toUtf8() + "\n");
    f.close();
    // Done last, so the new folders and the subscriptions file belong to Dovecot's user too.
    giveToMailUser(maildir(user));
}

QStringList TDovecotServer::inboxFiles(const QString &user) const
{
    QStringList files;
    // new before cur, each sorted by name, as paths relative to the Maildir.
    for (const char *sub : {"new", "cur"}) {
        const QDir d(maildir(user) + u'/' + QLatin1String(sub));
        for (const QString &n : d.entryList(QDir::Files, QDir::Name))
            files << QLatin1String(sub) + u'/' + n;
    }
    return files;
}

QByteArray testMessage(const QString &from, const QString &subject,
                       const QList<QPair<QByteArray, QByteArray>> &extraHeaders, const QByteArray &body)
{
    QByteArray m;
    m += "From: " + from.toUtf8() + "\r\n";
    m += "To: buzon@pellimore.test\r\n";
    const QByteArray utf8 = subject.toUtf8();
    bool plain = true;
    // Any byte of 0x80 or more marks the subject as non-ASCII; such a subject is sent whole as one
    // base64 encoded word, so "Año" is encoded and "Hola" goes as is.
    for (char c : utf8)
        plain = plain && uchar(c) < 0x80;
    m += "Subject: " + (plain ? utf8 : "=?UTF-8?B?" + utf8.toBase64() + "?=") + "\r\n";
    m += "Date: " + QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    // A random 32-bit number as the local part keeps message ids distinct across calls.
    m += "Message-ID: <" + QByteArray::number(QRandomGenerator::global()->generate()) + "@pellimore.test>\r\n";
    for (const auto &h : extraHeaders)
        m += h.first + ": " + h.second + "\r\n";
    // The empty line ends the headers; the body follows as given, its line endings unchanged.
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    m += body;
    return m;
}

bool THostileServer::start(const QString &protocol, const QString &scenario)
{
    m_port = TServerProcess::freePort();
    // The script takes protocol, scenario and port as positional arguments.
    return m_process.start(QStringLiteral("/usr/bin/python3"),
                           {QStringLiteral(PELLIMORE_HOSTILE_SERVER_SCRIPT), protocol, scenario, QString::number(m_port)},
                           m_port);
}

bool TScriptedSmtpServer::start(const QStringList &rules)
{
    m_port = TServerProcess::freePort();
    // The rules follow the port and the log file path, in the order given.
    return m_process.start(QStringLiteral("/usr/bin/python3"),
                           QStringList{QStringLiteral(PELLIMORE_SCRIPTED_SMTP_SCRIPT), QString::number(m_port),
                                       m_dir.filePath(QStringLiteral("log"))}
                               + rules,
                           m_port);
}

QStringList TScriptedSmtpServer::logLines() const
{
    QFile f(m_dir.filePath(QStringLiteral("log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Empty lines are dropped; no log file yet gives an empty list.
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QStringList TScriptedSmtpServer::deliveries() const
{
    QStringList out;
    for (const QString &line : logLines())
        if (line.startsWith(QLatin1String("DELIVER ")))
            out << line.mid(8);
    return out;
}

bool TScriptedSmtpServer::lift()
{
    QFile f(m_dir.filePath(QStringLiteral("log.lifted")));
    // Creates an empty file named log.lifted beside the log and returns whether it could.
    return f.open(QIODevice::WriteOnly);
}

int TScriptedSmtpServer::sharedWrites() const
{
    // Counts lines that are exactly "SHARED".
    return int(logLines().count(QStringLiteral("SHARED")));
}

// ---------------------------------------------------------------- OAuth 2.0

bool TOAuthTestServer::start(const QString &user, int lifetimeSecs, const QString &clientId,
                             const QString &clientSecret)
{
    m_port = TServerProcess::freePort();
    QStringList args{QStringLiteral(PELLIMORE_OAUTH_SERVER_SCRIPT), "--port", QString::number(m_port), "--user", user,
                     "--lifetime", QString::number(lifetimeSecs), "--client-id", clientId};
    // The client secret is passed only when one is given.
    if (!clientSecret.isEmpty())
        args << "--client-secret" << clientSecret;
    dieWithTest(m_process);
    return m_process.start(QStringLiteral("/usr/bin/python3"), args, m_port, 20000);
}

QString TOAuthTestServer::url(const QString &path) const
{
    // path follows the port directly, with no slash added.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

namespace {
QByteArray httpExchange(quint16 port, const QByteArray &request)
{
    QTcpSocket s;
    // HTTP/1.0 has the server close the connection after its answer; reading goes on until it
    // closes or sends nothing for 5 s. The body is whatever follows the first empty line; no
    // connection or no empty line gives an empty result.
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000))
        return {};
    s.write(request);
    s.waitForBytesWritten(5000);
    QByteArray answer;
    while (s.waitForReadyRead(5000))
        answer += s.readAll();
    answer += s.readAll();
    const int body = answer.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : answer.mid(body + 4);
}
}  // namespace

bool TOAuthTestServer::set(const QJsonObject &switches)
{
    const QByteArray body = QJsonDocument(switches).toJson(QJsonDocument::Compact);
    const QByteArray answer =
        httpExchange(m_port, "POST /admin/set HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Success only when the answer's body, trimmed, is exactly "{}".
    return answer.trimmed() == "{}";
}

QJsonObject TOAuthTestServer::state() const
{
    // An empty or invalid answer gives an empty object.
    return QJsonDocument::fromJson(httpExchange(m_port, "GET /admin/state HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        .object();
}
