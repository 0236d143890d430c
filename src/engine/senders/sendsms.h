#pragma once

#include "campaignworker.h"

// Sends an SMS campaign: each recipient's merged text is handed to the first
// paired phone, which sends it. Paced by the settings' DelayMobile, paused every
// PauseMessagesMobile texts for PauseTimeMobile minutes.
class TQSendSMS : public TQCampaignWorker
{
    Q_OBJECT
public:
    // Prepares the run on the calling (user-interface) thread and starts it.
    // Throws EPellimoreError when the campaign or its list cannot be opened.
    static TQSendSMS *Create(TDataModuleMain &dm, int nId, TRunControl &control);

    TQSendSMS(TDataModuleMain &dm, int nId, TRunControl &control);

    // The value handed to the phone for one text (nothing inside is escaped).
    static QString SmsResource(const QString &mobile, const QString &text);

protected:
    Step ProcessRecipient(TRecipientSource &ds, int addressColumn) override;
    int PauseAfter() const override { return nPause; }
    qint64 PauseMsecs() const override { return qint64(nPauseTime) * 60000; }
    void OnInterrupted() override;
    void OnThreadDone() override;

private:
    void sendFinish();

    QString sTemplateBodyText;
    QString sComposedSMS;
    int nDelay = 0;
    int nPause = 0;
    int nPauseTime = 0;
};
