-- Base schema of Pellimore's database (schema version 0).
-- Later versions are reached by the upgrade scripts that run at start-up.


CREATE TABLE SETTINGS (
  DBVersion         INTEGER,
  Culture           TEXT,
  CheckBounceTime   INTEGER,
  SubscribeText     TEXT,
  UnSubscribeText   TEXT,
  BounceFailed      TEXT,
  DisableLog        INTEGER,
  CC                TEXT,
  BCC               TEXT,
  OutlookFields     TEXT,
  Nombre            TEXT,
  Email             TEXT,
  Series            TEXT,
  SMTPNombre        TEXT,
  SMTPEmail         TEXT,
  SMTPServidor      TEXT,
  SMTPUsuario       TEXT,
  SMTPPassword      TEXT,
  SMTPTLS           TEXT,
  SMTPPuerto        INTEGER,
  SMTPConfirmacion  INTEGER,
  SMTPPrioridadAlta INTEGER
);

CREATE TABLE ACCOUNTS (
  ID_ACCOUNTS   INTEGER PRIMARY KEY,
  AccountName   TEXT,
  AccountType   TEXT,
  SMTPUseSSL    TEXT,
  SMTPServer    TEXT,
  SMTPPort      INTEGER,
  SMTPAut       INTEGER DEFAULT 0,
  SMTPUserName  TEXT,
  SMTPPassword  TEXT,
  SMTPSPA       INTEGER DEFAULT 0,
  Email         TEXT,
  EmailName     TEXT,
  ReplyToEmail  TEXT,
  POP3UseSSL    INTEGER DEFAULT 0,
  POP3Server    TEXT,
  POP3Port      INTEGER,
  POP3UserName  TEXT,
  POP3Password  TEXT,
  POP3SPA       INTEGER DEFAULT 0,
  LeaveMessage  INTEGER DEFAULT 0,
  TimeOut       INTEGER,
  PauseMessages INTEGER DEFAULT 0,
  PauseTime     INTEGER DEFAULT 0,
  ImapSentBox   TEXT,
  ImapInBox     TEXT,
  Verified      INTEGER DEFAULT 0
);

CREATE TABLE MAILLISTS (
  ID_MAILLISTS       INTEGER PRIMARY KEY,
  ListName           TEXT,
  DBType             TEXT,
  ServerName         TEXT,
  DBName             TEXT,
  UserName           TEXT,
  ServerPort         TEXT,
  Pass               TEXT,
  DBConnectionString TEXT,
  TableName          TEXT,
  EmailField         TEXT,
  SQLText            TEXT,
  FieldList          TEXT
);

CREATE TABLE MAILINGS (
  ID_MAILINGS    INTEGER PRIMARY KEY,
  CampaignName   TEXT,
  Subject        TEXT,
  ModifiedDate   TEXT,
  Charset        TEXT,
  Priority       INTEGER DEFAULT 0,
  ConfirmReading INTEGER DEFAULT 0,
  ID_ACCOUNTS    INTEGER,
  ID_MAILLISTS   INTEGER,
  Completed      INTEGER DEFAULT 0,
  Failed         INTEGER DEFAULT 0,
  CampaignSize   INTEGER DEFAULT 0,
  RecNo          INTEGER DEFAULT 0,
  IsPlainText    INTEGER DEFAULT 0,
  Start          INTEGER DEFAULT 0,
  Pause          INTEGER DEFAULT 0,
  ScheduleStart  TEXT,
  Finished       INTEGER DEFAULT 0,
  BouncedCheck   INTEGER DEFAULT 0,
  BouncedRecNo   INTEGER DEFAULT 0,
  Attachment     TEXT,
  Message        TEXT,
  SendVia        TEXT,
  MessageTxt     TEXT
);

CREATE TABLE MAILINGS_LOG (
  ID_MAILINGS_LOG INTEGER PRIMARY KEY,
  ID_MAILINGS     INTEGER,
  LogDate         TEXT,
  LogType         TEXT,
  Error           INTEGER DEFAULT 0,
  LogText         TEXT
);
CREATE INDEX IX_MAILINGS_LOG_MAILING ON MAILINGS_LOG (ID_MAILINGS, LogType);
CREATE INDEX IX_MAILINGS_LOG_DATE ON MAILINGS_LOG (LogDate);

CREATE TABLE CAMPOS (
  Tabla         TEXT,
  Clase         TEXT,
  Campo         TEXT,
  Tipo          TEXT,
  Etiqueta      TEXT,
  Valores       TEXT,
  Componente    TEXT,
  Propiedades   TEXT,
  Deshabilitado INTEGER DEFAULT 0
);

-- The one settings row. Key words are matched as substrings of the upper-cased
-- subject, so they are whole phrases that everyday subjects do not contain, and
-- no subscription phrase may be part of an unsubscription phrase. The same lists
-- are in upgrade.cpp (qInstalledMonitorWords), which brings older databases to them.
INSERT INTO SETTINGS (DBVersion, Culture, CheckBounceTime, SubscribeText, UnSubscribeText,
                      BounceFailed, DisableLog, CC, BCC, OutlookFields)
VALUES (0, 'Español', 30,
  'darme de alta' || char(13, 10) ||
  'dadme de alta' || char(13, 10) ||
  'quiero suscribirme' || char(13, 10) ||
  'deseo suscribirme' || char(13, 10) ||
  'me gustaría suscribirme' || char(13, 10) ||
  'sign me up' || char(13, 10) ||
  'please subscribe me' || char(13, 10) ||
  'add me to your list' || char(13, 10) ||
  'add me to your mailing list' || char(13, 10) ||
  'add me to the mailing list',
  'darme de baja' || char(13, 10) ||
  'dadme de baja' || char(13, 10) ||
  'denme de baja' || char(13, 10) ||
  'baja de la lista' || char(13, 10) ||
  'baja del boletín' || char(13, 10) ||
  'baja de la newsletter' || char(13, 10) ||
  'desuscribir' || char(13, 10) ||
  'anular suscripción' || char(13, 10) ||
  'anular mi suscripción' || char(13, 10) ||
  'cancelar suscripción' || char(13, 10) ||
  'cancelar mi suscripción' || char(13, 10) ||
  'no quiero recibir más' || char(13, 10) ||
  'no deseo recibir más' || char(13, 10) ||
  'unsubscribe' || char(13, 10) ||
  'remove me from your list' || char(13, 10) ||
  'remove me from the list' || char(13, 10) ||
  'remove me from this list' || char(13, 10) ||
  'remove me from your mailing list' || char(13, 10) ||
  'remove me from the mailing list',
  'Undelivered Mail Returned to Sender' || char(13, 10) ||
  'Delivery Status Notification (Failure)' || char(13, 10) ||
  'Mail delivery failed' || char(13, 10) ||
  'Undeliverable:' || char(13, 10) ||
  'failure notice' || char(13, 10) ||
  'Returned mail:' || char(13, 10) ||
  'Mensaje no entregado' || char(13, 10) ||
  'No se puede entregar:' || char(13, 10) ||
  'Notificación de estado de entrega (error)',
  0, '', '',
  'FirstName' || char(13, 10) ||
  'CompanyName' || char(13, 10) ||
  'FullName' || char(13, 10) ||
  'Email1Address' || char(13, 10) ||
  'Email2Address' || char(13, 10) ||
  'Email3Address' || char(13, 10) ||
  'BusinessAddressStreet' || char(13, 10) ||
  'BusinessAddressPostalCode' || char(13, 10) ||
  'BusinessAddressCity' || char(13, 10) ||
  'Body');
