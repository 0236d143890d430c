#pragma once

#include "campaignworker.h"
#include "engine/phone/phonelink.h"

// Sends an SMS campaign: each recipient's merged text is handed to the paired
// phone, one number per text, and counts as sent once the phone reports it sent.
// Paced by the settings' DelayMobile (and never faster than the phone allows),
// paused every PauseMessagesMobile texts for PauseTimeMobile minutes. The phone
// going away, or not reporting in time, ends the run at the last text it
// confirmed; the next start goes on from there.
class TQSendSMS : public TQCampaignWorker
{
    Q_OBJECT
public:
    // Prepares the run of the campaign (its MAILINGS row) on the calling
    // (user-interface) thread and starts it. Throws EPellimoreError when its list
    // cannot be opened.
    static TQSendSMS *Create(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control);
    // The same for the campaign of that key, whose row is read here (throws
    // EPellimoreError when there is none).
    static TQSendSMS *Create(TDataModuleMain &dm, int nId, TRunControl &control);

    TQSendSMS(TDataModuleMain &dm, const QSqlRecord &campaign, TRunControl &control);

    // How long the phone has to report a text sent or failed (tests shorten it).
    static void SetReportTimeout(int msecs);
    static int ReportTimeout();

protected:
    Step ProcessRecipient(TRecipientSource &ds, int addressColumn) override;
    int PauseAfter() const override { return nPause; }
    qint64 PauseMsecs() const override { return qint64(nPauseTime) * 60000; }
    // Each text is handed to the phone on the user-interface thread, at most 30
    // a minute: reading the stop request there too costs nothing.
    bool StopAfterRecipient() override { return IsStopNow(); }

private:
    // Waits on the worker's thread, a stop request ending the wait early; false
    // when a stop came.
    bool Sleep(qint64 msecs);

    QString sTemplateBodyText;
    QString sComposedSMS;
    int nDelay = 0;
    int nPause = 0;
    int nPauseTime = 0;
    TSmsPace m_pace;
};
