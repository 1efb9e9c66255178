-- Brings an operations database made before the fleet report up to date:
-- the index the report reads a period by and the read-only role
-- marlowen_report. Safe to run again. Run it once per edition schema, with
-- that schema first on the search path, as a role that may create roles:
--   psql -d tarnweld -c 'SET search_path TO kelta32' -f upgrade-report.sql
--   psql -d tarnweld -c 'SET search_path TO keltados' -f upgrade-report.sql
-- Then give the role to the people who read the report:
--   CREATE ROLE support LOGIN PASSWORD '...' IN ROLE marlowen_report;
-- The index is built CONCURRENTLY, so the workstations' inserts go on while
-- it is built; do not run the file inside one transaction (psql -1).

CREATE INDEX CONCURRENTLY IF NOT EXISTS LOG_FINISH_TIME ON LOG (FINISH_TIME);

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'marlowen_report') THEN
        CREATE ROLE marlowen_report NOLOGIN;
    END IF;
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO marlowen_report', current_schema());
    GRANT SELECT ON LOG, FTP_FOLDER_LIST TO marlowen_report;
END
$$;
