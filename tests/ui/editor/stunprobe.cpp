// A page of an engine started without the application's switches, with
// WebRTCPublicInterfacesOnly set as the editor sets it, that runs the script it
// is given: the control of the editor's WebRTC measurement. It ends when the
// test ends it, or after a minute.
#include <QGuiApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2)
        return 2;
    QWebEngineProfile profile;
    QWebEnginePage page(&profile);
    page.settings()->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    page.setHtml(QStringLiteral("<title>x</title><script>%1</script>").arg(args.at(1)));
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}
