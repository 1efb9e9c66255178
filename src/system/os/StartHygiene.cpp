#include "os/StartHygiene.h"

namespace sys {

const std::vector<std::string>& untrustedStartVariables()
{
    static const std::vector<std::string> names{
        // OpenSSL: its configuration (which may load engines and providers),
        // its module folders, and the certificates it trusts by default.
        "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE", "SSL_CERT_DIR",
        // libcurl writes the TLS session keys to the file this names.
        "SSLKEYLOGFILE",
        // libpq: service and password files, TLS mode and certificates.
        "PGSYSCONFDIR", "PGSERVICEFILE", "PGSERVICE", "PGPASSFILE", "PGSSLMODE", "PGREQUIRESSL", "PGSSLROOTCERT",
        "PGSSLCERT", "PGSSLKEY", "PGSSLCRL", "PGSSLCRLDIR", "PGGSSENCMODE", "PGSSLNEGOTIATION",
        // Qt: plugin folders and the plugins a name selects from them, fonts,
        // logging and keyboard configuration read from files.
        "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME", "QT_QPA_GENERIC_PLUGINS",
        "QT_STYLE_OVERRIDE", "QT_IM_MODULE", "QT_QPA_FONTDIR", "QT_LOGGING_CONF", "QT_XKB_CONFIG_ROOT", "QT_OPENGL",
        "QT_ACCESSIBILITY"};
    return names;
}

} // namespace sys
