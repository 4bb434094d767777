// The classes and functions the client module offers the page, one line each.
#include "libclient/access_exchange.hpp"
#include "libclient/access_workflow.hpp"
#include "libclient/activity.hpp"
#include "libclient/authentication_workflow.hpp"
#include "libclient/attachment_workflows.hpp"
#include "libclient/boundary.hpp"
#include "libclient/composer_workflow.hpp"
#include "libclient/connections_workflow.hpp"
#include "libclient/conversation_workflow.hpp"
#include "libclient/detail_workflow.hpp"
#include "libclient/feedback_workflow.hpp"
#include "libclient/interaction_workflow.hpp"
#include "libclient/library_model.hpp"
#include "libclient/library_workflow.hpp"
#include "libclient/provider_workflow.hpp"
#include "libclient/model_catalog_workflow.hpp"
#include "libclient/read_receipt_workflow.hpp"
#include "libclient/relay_functions.hpp"
#include "libclient/session_actions.hpp"
#include "libclient/stop_workflow.hpp"
#include "libclient/theme_model.hpp"
#include "libclient/update_workflow.hpp"
#include "libclient/welcome_model.hpp"

namespace libclient {

namespace {

// Each row pairs the name given to Registry::create with the function that builds the instance
// from the parsed argument. Names are compared exactly, case included, and create keeps the last
// match, so a name must stand here once. The order of the rows does not matter otherwise.
const ClassEntry kClasses[] = {
    {"WelcomeModel", &make_welcome_model},
    {"ConnectionsWorkflow", &make_connections_workflow},
    {"ConnectionsModel", &make_connections_model},
    {"AccessWorkflow", &make_access_workflow},
    {"LibraryModel", &make_library_model},
    {"LibraryWorkflow", &make_library_workflow},
    {"SessionActionsWorkflow", &make_session_actions_workflow},
    {"ConversationWorkflow", &make_conversation_workflow},
    {"InteractionWorkflow", &make_interaction_workflow},
    {"DetailWorkflow", &make_detail_workflow},
    {"ReadReceiptWorkflow", &make_read_receipt_workflow},
    {"StopWorkflow", &make_stop_workflow},
    {"AccessExchange", &make_access_exchange},
    {"ComposerWorkflow", &make_composer_workflow},
    {"ModelCatalogWorkflow", &make_model_catalog_workflow},
    {"ThemeModel", &make_theme_model},
    {"FeedbackWorkflow", &make_feedback_workflow},
    {"ProviderWorkflow", &make_provider_workflow},
    {"AuthenticationWorkflow", &make_authentication_workflow},
    {"UpdateWorkflow", &make_update_workflow},
    {"UploadWorkflow", &make_upload_workflow},
    {"AttachmentWorkflow", &make_attachment_workflow},
};

// Rows for Registry::function, which calls the first entry whose name matches. These functions get
// the parsed argument and no instance, so a caller needs no handle; their outcome goes through the
// same number and text checks as a method's result.
const FunctionEntry kFunctions[] = {
    {"relay_candidate", &relay_candidate_function},
    {"accept_relay", &accept_relay_function},
    {"relay_hello_frame", &relay_hello_frame_function},
    {"workspace_catalog_invalidated", &workspace_catalog_invalidated_function},
    {"activity_rows", &activity_rows_function},
    {"activity_content", &activity_content_function},
    {"activity_detail", &activity_detail_function},
    {"conversation_usage", &conversation_usage_function},
    {"terminal_notice", &terminal_notice_function},
    {"provider_limits", &provider_limits_function},
    {"creation_acknowledgement", &creation_acknowledgement_function},
};

}  // namespace

// The array converts to a span that carries its length, so a new row needs no count to be updated.
// The array has static storage, so the span stays valid after the return and a registry may keep
// it.
std::span<const ClassEntry> module_classes() {
  return kClasses;
}

// Same lifetime as module_classes: the span views a static table, and nothing is copied.
std::span<const FunctionEntry> module_functions() {
  return kFunctions;
}

}  // namespace libclient
