/*
 * Builds named returned-mail messages whose bodies strain a mail reader, for a reading test and a
 * benchmark. notice writes the headers of a delivery-failure notice with a chosen Content-Type,
 * report extends it into a multipart delivery-status report with boundary "b", and filled appends
 * one small piece over and over after such a head until the body reaches kCap bytes. hostileMail
 * pairs each body with a name that says what it strains.
 */
#pragma once

// Returned mail written to make a reader slow: each body fills the 256 KB cap the
// monitor reads with what costs a naive reader the most (unique field names,
// unique boundary lines, unclosed tags, long runs that almost match a pattern).
// Shared by the reading test (a generous sanity bound) and the benchmark.

#include <QByteArray>
#include <QList>
#include <QString>

struct THostileMail
{
    QString name;
    QByteArray raw;
};

namespace hostilemail {

// 256 KiB, that is 262144 bytes, the size every body from filled comes to.
constexpr int kCap = 256 * 1024;

inline QByteArray filled(const QByteArray &head, const QByteArray &unit, const QByteArray &tail = {},
                         bool numbered = false)
{
    QByteArray out = head;
    // Pieces are added while head, pieces and tail together stay under kCap, so there is always
    // room for the tail. The last piece may overshoot, and left(kCap) then cuts the excess from
    // the end. Example: a 100-byte head with a 7-byte piece and no tail takes 37435 pieces,
    // reaching 262145 bytes, and is cut back by one byte.
    for (int i = 0; out.size() + tail.size() < kCap; ++i) {
        QByteArray piece = unit;
        if (numbered)
            piece.replace("#", QByteArray::number(i));
        out += piece;
    }
    out += tail;
    return out.left(kCap);
}

inline QByteArray notice(const QByteArray &contentType, const QByteArray &extraHeaders = {})
{
    // extraHeaders goes in as given, with no newline added, just before Content-Type; the empty
    // line after Content-Type ends the headers.
    return "From: Mail Delivery System <MAILER-DAEMON@mx.x.es>\nTo: boletin@example.com\n"
           "Subject: Undelivered Mail Returned to Sender\nMIME-Version: 1.0\n"
        + extraHeaders + "Content-Type: " + contentType + "\n\n";
}

inline QByteArray report(const QByteArray &statusBody)
{
    // The status part is left open: statusBody starts it, whatever filled appends follows it, and
    // no closing boundary is written.
    return notice("multipart/report; report-type=delivery-status; boundary=\"b\"")
        + "--b\nContent-Type: text/plain\n\nNot delivered.\n\n--b\nContent-Type: message/delivery-status\n\n"
        + statusBody;
}

}  // namespace hostilemail

inline QList<THostileMail> hostileMail()
{
    using namespace hostilemail;
    QList<THostileMail> all;
    all.append({QStringLiteral("unique DSN field names"), filled(report("Reporting-MTA: dns; x\n\n"), "X-Field-#: v\n", {}, true)});
    all.append({QStringLiteral("unique DSN blocks without empty lines"),
                filled(report(""), "Final-Recipient: rfc822; u#@x.es\nAction: failed\nStatus: 5.1.1\n", {}, true)});
    all.append({QStringLiteral("unique -- lines, declared boundary missing"),
                filled(notice("multipart/mixed; boundary=\"nothere\""), "--b#\n", {}, true)});
    all.append({QStringLiteral("unique -- lines in a report"), filled(report(""), "--x#\n", {}, true)});
    all.append({QStringLiteral("unclosed <style> tags"), filled(notice("text/html"), "<style>a{}")});
    all.append({QStringLiteral("one unclosed <style>"), filled(notice("text/html") + "<style>", "p{color:red} ")});
    all.append({QStringLiteral("unclosed tag"), filled(notice("text/html") + "<p ", "a=b ")});
    all.append({QStringLiteral("20,000 unique addresses in free text"),
                filled(notice("text/plain"), "<c#@x.es>: 550 user unknown\n", {}, true)});
    // With a one-byte piece the total reaches kCap exactly, so the tail is kept whole and the '@'
    // lands at the very end.
    all.append({QStringLiteral("one long word and an @ at the end"), filled(notice("text/plain"), "a", "@x.es\n")});
    all.append({QStringLiteral("dotted word without @"), filled(notice("text/plain"), "a.")});
    all.append({QStringLiteral("a line of spaces"), filled(notice("text/plain") + "\n", " ", "\nx\n")});
    all.append({QStringLiteral("spaces then dashes"), filled(notice("text/plain") + "\n", " -", "\n")});
    all.append({QStringLiteral("a long line before message-id"), filled(notice("text/plain"), "x", "message-id\n")});
    all.append({QStringLiteral("many short lines"), filled(notice("text/plain"), "a\n")});
    all.append({QStringLiteral("many empty lines"), filled(notice("text/plain"), "\n")});
    all.append({QStringLiteral("encoded words"), filled(notice("text/plain", "X-Failed-Recipients: "), "=?utf-8?q?a?= ", "\n\n")});
    // The plain body is built first, then the "text/plain" in its header is swapped for a
    // Content-Type of 60000 bytes of "; a=b" parameters; this entry therefore ends well over kCap.
    all.append({QStringLiteral("many parameters"), filled(notice("text/plain"), "x", {})
                                                        .replace("text/plain", filled("multipart/mixed", "; a=b").left(60000))});
    all.append({QStringLiteral("deep multipart nesting"),
                filled(notice("multipart/mixed; boundary=\"b0\""),
                       "--b#\nContent-Type: multipart/mixed; boundary=\"b#x\"\n\n", {}, true)});
    all.append({QStringLiteral("ten thousand tiny parts"), filled(notice("multipart/mixed; boundary=\"b\""), "--b\n\nx\n")});
    all.append({QStringLiteral("quoted-printable soft breaks"),
                filled(notice("text/plain", "Content-Transfer-Encoding: quoted-printable\n"), "=\n")});
    all.append({QStringLiteral("base64 garbage"),
                filled(notice("text/plain", "Content-Transfer-Encoding: base64\n"), "!@#$")});
    all.append({QStringLiteral("near-miss identifications"), filled(notice("text/plain"), "pm1.1.aaaaaaaa.aaaaaaa.pm1.")});
    // No notice head here: the message opens with a Subject line that runs almost to the cap, and
    // the tail closes the header and adds a short body.
    all.append({QStringLiteral("one long header line"), filled("Subject: ", "x", "\n\nbody\n")});
    all.append({QStringLiteral("many header fields"), filled("", "X-H#: v\n", "\nbody\n", true)});
    // Each piece starts with a space, so every line continues the one Subject field.
    all.append({QStringLiteral("folded header"), filled("Subject: a\n", " b\n", "\nbody\n")});
    all.append({QStringLiteral("feedback report of unique fields"),
                filled(notice("multipart/report; report-type=feedback-report; boundary=\"b\"")
                           + "--b\nContent-Type: message/feedback-report\n\n",
                       "X-F#: v\n", {}, true)});
    return all;
}
