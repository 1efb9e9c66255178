#pragma once
// The protocol steps of the sessions (connect, host key, authentication,
// each listing and fetch), one debug line each, for traces that date the
// network's round trips by step (QT_LOGGING_RULES="marlowen.steps.debug=true").
// Off unless asked for. Names go through QDebug's quoting, which escapes
// what a server could have put in them.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTransferSteps)
