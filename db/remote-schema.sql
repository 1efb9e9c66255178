-- The remote operations database: the tables Marlowen reads and writes.
--
-- Load it once per edition schema, with that schema first on the search
-- path, for example:
--   psql -d tarnweld -c 'CREATE SCHEMA kelta32' -c 'SET search_path TO kelta32' -f remote-schema.sql
-- Then give the program's role (DatabaseUser) what it needs and no more:
--   GRANT USAGE ON SCHEMA kelta32 TO marlowen;
--   GRANT SELECT ON queries, ftp_folder_list TO marlowen;
--   GRANT INSERT ON log TO marlowen;
--   GRANT USAGE ON ALL SEQUENCES IN SCHEMA kelta32 TO marlowen;
-- The publishers' fleet report (marlowen-admin report) reads through the
-- role marlowen_report, made and granted below; give it to a login role:
--   CREATE ROLE support LOGIN PASSWORD '...' IN ROLE marlowen_report;
-- An existing database gets the same with db/upgrade-report.sql.
-- The server accepts the role over TLS only (hostssl in pg_hba.conf), with a
-- certificate that names "*." + the service's domain, issued by the
-- authority whose certificate ships beside the program as qyvclcert.pem.

-- Query texts by name, read when the program has no text of its own.
CREATE TABLE IF NOT EXISTS QUERIES (
    QUERY_NAME  varchar(64) PRIMARY KEY,
    QUERY_TEXT  text NOT NULL
);

-- The update folders of the installations; FOLDER_NAME is kept in upper case.
CREATE TABLE IF NOT EXISTS FTP_FOLDER_LIST (
    FTP_FOLDER_ID  integer PRIMARY KEY,
    FOLDER_NAME    text NOT NULL UNIQUE,
    DESCRIPTION    text
);

-- One row per update processed on a workstation. The program sends text,
-- date-time and Boolean values; the folder identity and the result code
-- come as text (the identity is empty when the folder is not listed).
CREATE TABLE IF NOT EXISTS LOG (
    LOG_ID               bigserial PRIMARY KEY,
    START_TIME           timestamptz,
    FINISH_TIME          timestamptz,
    FTP_FOLDER_ID        text,
    FTP_FOLDER_NAME      text,
    RESULT_ID            text,
    FILE_NAME            text,
    INTERMEDIARY_UB92    text,
    SUBMITTER_ID_UB92    text,
    SUBMITTER_EIN_UB92   text,
    INTERMEDIARY_1500    text,
    SUBMITTER_ID_1500    text,
    SUBMITTER_EIN_1500   text,
    SUBMITTER_NAME_UB92  text,
    SUBMITTER_NAME_1500  text,
    IS_ALLOWED_UB92      boolean,
    IS_ALLOWED_1500      boolean,
    RESULT_TEXT          text,
    RECEIVED_AT          timestamptz NOT NULL DEFAULT now()
);

-- The fleet report picks a period by FINISH_TIME.
CREATE INDEX IF NOT EXISTS LOG_FINISH_TIME ON LOG (FINISH_TIME);

-- A role that reads the operations log and the folder list and nothing else;
-- the workstations' role can only insert into LOG and never reads it back.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'marlowen_report') THEN
        CREATE ROLE marlowen_report NOLOGIN;
    END IF;
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO marlowen_report', current_schema());
    GRANT SELECT ON LOG, FTP_FOLDER_LIST TO marlowen_report;
END
$$;
