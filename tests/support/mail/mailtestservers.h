#pragma once

// Real mail servers for tests, on 127.0.0.1 free ports, stopped when the objects
// go away: a test certificate authority made with the openssl command, an SMTP
// server on Python's aiosmtpd and Dovecot for IMAP, IMAPS, POP3 and POP3S.
//
//   TTestCertificates certs;            // once per test class
//   QVERIFY2(certs.createTrusted(), qPrintable(certs.errorString()));   // SSL_CERT_FILE := the test CA
//
//   TSmtpTestServer smtp;
//   const auto o = TSmtpTestServer::Options::login("ana", "secreto");
//   QVERIFY2(smtp.start(certs, o), qPrintable(smtp.errorString()));
//   ... send to smtp.port() (plain + STARTTLS) or smtp.tlsPort() (TLS from the first byte)
//   QVERIFY(smtp.waitForMessages(1));
//   TReceivedMail m = smtp.messages().first();   // envelope + MIME tree
//
//   TDovecotServer dovecot;
//   QVERIFY2(dovecot.start(certs, {{"buzon", "clave"}}), qPrintable(dovecot.errorString()));
//   dovecot.deliver("buzon", rawMessage);          // into the user's maildir

#include "support/serverprocess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class TTestCertificates
{
public:
    // Makes, in folder, a CA and three server certificates: a good one for
    // localhost and 127.0.0.1 signed by the CA, one for another host name
    // signed by the same CA, and one for localhost signed by a CA nobody trusts.
    // Then an intermediate CA signed by the CA and three chains (leaf for
    // localhost and 127.0.0.1 + the intermediate): a good leaf signed by the
    // intermediate, a forged leaf that names the intermediate as its issuer but
    // is signed by another key, an expired leaf signed by the intermediate, and
    // a leaf signed with the good leaf's key (which is no CA), sent with both.
    bool create(const QString &folder);
    QString errorString() const { return m_error; }

    // Sets SSL_CERT_FILE to the CA file, where the application reads the
    // authorities it trusts.
    void trustForThisProcess() const;
    // What a test class that talks to the test servers does once: create() in
    // folder (empty: a temporary folder of this object's own), then
    // trustForThisProcess().
    bool createTrusted(const QString &folder = {});

    enum Kind { Good, WrongHost, Untrusted, Chain, ForgedChain, ExpiredChain, LeafSignedChain };
    // The server's certificate (for the chains, leaf and intermediate in one file).
    QString certFile(Kind kind = Good) const;
    QString keyFile(Kind kind = Good) const;
    QString caFile() const { return m_folder + QStringLiteral("/ca.crt"); }

private:
    bool run(const QStringList &args, QByteArray *output = nullptr);
    // validity: "openssl ca" date options; empty: valid from now for three days.
    bool makeServer(const QString &name, const QString &caName, const QString &san,
                    const QStringList &validity = {}, const QByteArray &extraExtensions = {});
    QByteArray authorityKeyIdOf(const QString &caName);
    bool bundle(const QString &name, const QStringList &issuers);
    static inline const QString kIntermediateName = QStringLiteral("Pellimore Test Intermediate CA");
    std::unique_ptr<QTemporaryDir> m_ownFolder;
    QString m_folder;
    QString m_error;
};

// One message as the SMTP server received it.
struct TReceivedMail
{
    QString mailFrom;
    QStringList rcptTos;
    QString helo;          // the name the client gave in EHLO
    bool tls = false;      // received over TLS (STARTTLS or implicit)
    QString authUser;      // empty when the client did not log in
    QByteArray raw;        // the bytes of the DATA phase (dot-unstuffed)
    QJsonObject tree;      // the MIME tree as Python's e-mail parser sees it:
                           // type, params, charset, cte, cid, disposition, filename,
                           // defects, then parts | text | size + sha256
    QList<QPair<QString, QString>> headers;  // top-level headers, decoded

    QString header(const QString &name) const;        // first one, decoded; empty if none
    QStringList headerNames() const;
    QByteArray rawHeaderBlock() const;                 // up to the first empty line
    // The nodes of the MIME tree, depth first; only those of a type when one is given.
    QList<QJsonObject> parts(const QString &type = {}) const;
    // The decoded text of the last part of a type; empty when there is none.
    QString partText(const QString &type) const;
};

class TSmtpTestServer
{
public:
    struct Options
    {
        bool starttls = true;          // offer STARTTLS on the plain port
        bool implicitTlsPort = true;   // also listen on a TLS-from-the-first-byte port
        quint16 tlsPortNumber = 0;     // that port's number (0: a free one; a fixed one is
                                       // held by one server of all test programs at a time)
        bool smtputf8 = true;          // announce SMTPUTF8 (what trips vmime's own send)
        bool pipelining = true;        // announce PIPELINING, as real servers do
        QString user, password;        // AUTH enabled when user is set
        bool requireAuth = false;      // refuse mail from clients that did not log in
        QString oauthIntrospect;       // AUTH XOAUTH2/OAUTHBEARER only, tokens checked at this URL
        bool oauthBearerOnly = false;  // offer OAUTHBEARER alone
        double dataDelaySecs = 0;      // wait this long before answering each message
        QString loginRefusal;          // the reply to a refused login (default: 535 5.7.8 ...)
        QStringList refuse;            // recipients answered with 550
        QStringList drop;              // recipients that make the server cut the connection
        QStringList dropOnce;          // same, only the first time each
        bool silent = false;           // accept connections and never answer
        bool sink = false;             // accept messages and store nothing (benchmarks)
        TTestCertificates::Kind cert = TTestCertificates::Good;

        // Logins of user with password accepted (not required).
        static Options login(const QString &user, const QString &password)
        {
            Options o;
            o.user = user;
            o.password = password;
            return o;
        }
        // Plain SMTP on one port: neither STARTTLS nor a TLS port.
        static Options plainOnly()
        {
            Options o;
            o.starttls = false;
            o.implicitTlsPort = false;
            return o;
        }
        // A server that takes connections and never answers.
        static Options neverAnswering()
        {
            Options o;
            o.silent = true;
            return o;
        }
    };

    TSmtpTestServer();
    ~TSmtpTestServer();

    bool start(const TTestCertificates &certs, const Options &options);
    bool start(const TTestCertificates &certs) { return start(certs, Options()); }
    void stop();
    QString errorString() const { return m_error; }
    QString output() { return m_process.output(); }

    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    QString storeFolder() const;

    // Messages received so far, in order.
    QList<TReceivedMail> messages() const;
    int messageCount() const;
    bool waitForMessages(int count, int timeoutMs = 10000) const;
    // Forgets the messages received so far.
    void clearMessages();
    // Cuts every open client connection now (SIGUSR1).
    void dropConnections();

private:
    QTemporaryDir m_dir;
    TServerProcess m_process;
    quint16 m_port = 0, m_tlsPort = 0;
    int m_portLock = -1;  // held while a fixed TLS port is in use
    QString m_error;
};

class TDovecotServer
{
public:
    TDovecotServer();
    ~TDovecotServer();

    // users: (name, password). Listens on four free ports of 127.0.0.1.
    bool start(const TTestCertificates &certs, const QList<QPair<QString, QString>> &users,
               TTestCertificates::Kind cert = TTestCertificates::Good);
    void stop();
    QString errorString() const { return m_error; }
    QString log() const;

    // When set before start: logins with OAuth 2.0 tokens only (XOAUTH2 and
    // OAUTHBEARER), checked by introspection at this URL (passdb oauth2).
    QString oauthIntrospectUrl;

    // Lines added to the configuration before start (for instance a namespace
    // with another hierarchy separator).
    QString extraConfig;

    quint16 imapPort() const { return m_imap; }
    quint16 imapsPort() const { return m_imaps; }
    quint16 pop3Port() const { return m_pop3; }
    quint16 pop3sPort() const { return m_pop3s; }

    QString maildir(const QString &user) const;
    // Writes a message into the user's inbox, or into one of the user's folders
    // (maildir "new", or "cur" with the seen flag). Returns the file name.
    QString deliver(const QString &user, const QByteArray &raw, bool seen = false, const QString &folder = {});
    // Creates an IMAP folder of the user (maildir++ ".Name").
    void createFolder(const QString &user, const QString &name);
    // Files of the user's inbox (new and cur), as "new/NAME" or "cur/NAME:2,FLAGS".
    QStringList inboxFiles(const QString &user) const;

private:
    QTemporaryDir m_dir;
    TServerProcess m_process;
    quint16 m_imap = 0, m_imaps = 0, m_pop3 = 0, m_pop3s = 0;
    QString m_error;
    int m_delivered = 0;
};

// A mail server that logs in like a real one and then misbehaves on purpose
// (hostileserver.py: nested lists, huge or wrapping literals, endless lines,
// numbers past 2^31, answers that trickle in and never end).
class THostileServer
{
public:
    // protocol: "imap", "pop3" or "smtp"; scenario: one of the script's.
    bool start(const QString &protocol, const QString &scenario);
    QString errorString() const { return m_process.errorString(); }
    quint16 port() const { return m_port; }

private:
    TServerProcess m_process;
    quint16 m_port = 0;
};

// The scripted SMTP server (scriptedsmtp.py), for what real servers do not do on
// demand: a 421 in the middle of a group of pipelined commands, a 354 to DATA
// with no recipient accepted, a 552 to a final dot... rules as the script names them.
class TScriptedSmtpServer
{
public:
    bool start(const QStringList &rules);
    QString errorString() const { return m_process.errorString(); }
    quint16 port() const { return m_port; }
    // "rcpt;rcpt|Subject" for each message accepted, in order.
    QStringList deliveries() const;
    // MAIL commands that came in the same read as the final dot of the message
    // before them (one write of a pipelining client).
    int sharedWrites() const;
    // The providers' limits of the rules (limit-mail, limit-dot, greeting,
    // always-rcpt) are no longer in force.
    bool lift();

private:
    QStringList logLines() const;
    QTemporaryDir m_dir;
    TServerProcess m_process;
    quint16 m_port = 0;
};

// The OAuth 2.0 authorization server of the tests (oauthserver.py): authorization,
// token (PKCE checked), refresh, revocation and introspection endpoints; access
// tokens live lifetimeSecs.
class TOAuthTestServer
{
public:
    bool start(const QString &user, int lifetimeSecs = 20, const QString &clientId = QStringLiteral("pellimore-test"),
               const QString &clientSecret = {});
    QString errorString() const { return m_process.errorString(); }
    QString output() { return m_process.output(); }
    quint16 port() const { return m_port; }
    QString url(const QString &path) const;  // "http://127.0.0.1:PORT" + path
    // Behaviour switches and actions of the script (deny, wrong_state,
    // no_redirect, token_malformed, token_no_access, refresh_invalid,
    // revoke_all, expire_access).
    bool set(const QJsonObject &switches);
    QJsonObject state() const;

private:
    TServerProcess m_process;
    quint16 m_port = 0;
};

// A small raw message with CRLF line ends, for delivering into mailboxes.
QByteArray testMessage(const QString &from, const QString &subject,
                       const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {},
                       const QByteArray &body = "Hola.\r\n");
