#pragma once

#include "engine/lists/recipientsource.h"
#include "worker.h"

#include <QSqlRecord>

// Sends an SMS campaign: each recipient's merged text is handed to the first
// paired phone, which sends it. Paced by the settings' DelayMobile, paused every
// PauseMessagesMobile texts for PauseTimeMobile minutes.
class TQSendSMS : public TQWorker
{
    Q_OBJECT
public:
    // Prepares the run on the calling (user-interface) thread and starts it.
    // Throws EPellimoreError when the campaign or its list cannot be opened.
    static TQSendSMS *Create(int nId, TRunControl &control);

    TQSendSMS(int nId, TRunControl &control);

    // The value handed to the phone for one text (nothing inside is escaped).
    static QString SmsResource(const QString &mobile, const QString &text);

protected:
    void Execute() override;
    void OnThreadDone() override;

private:
    void sendFinish();

    QString sTemplateBodyText;
    QString sComposedSMS;
    const QString sStartConnection;
    const QString sConnected;
    const QString sSkip;
    const QString sClosing;
    const QString sFinally;
    int nDelay = 0;
    int nPause = 0;
    int nPauseTime = 0;
    QSqlRecord m_list;
    TListContext m_listContext;
};
