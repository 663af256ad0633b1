#include "platform/webview/app_handle.h"
