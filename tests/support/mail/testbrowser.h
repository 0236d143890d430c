#pragma once

// The system browser of the tests: opens the authorization page and follows its
// redirects (all on 127.0.0.1), so the last one reaches the application's
// loopback listener, as a user who agrees at once.

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

class TTestBrowser : public QObject
{
public:
    QNetworkAccessManager nam;
    QList<QUrl> opened;

    void open(const QUrl &url)
    {
        opened << url;
        nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *r = nam.get(QNetworkRequest(url));
        connect(r, &QNetworkReply::finished, r, &QObject::deleteLater);
    }
};
