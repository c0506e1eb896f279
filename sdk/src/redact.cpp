/*
 * Produces a one-line text form of a protobuf message with secret strings hidden. redacted_text
 * copies the message, and redact walks the copy's set fields by reflection. It recurses into
 * sub-messages and replaces each non-empty string field whose name is on the secret list with
 * REDACTED_TEXT; the caller's message is left unchanged.
 */
#include "kestrova/utils/redact.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace kestrova::utils {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

constexpr std::array<std::string_view, 8> SECRET_FIELD_NAMES = {
    "authorization_value", "pat", "token", "session_token", "api_key", "password", "secret", "access_token"};

// Redacts `message` in place.
void redact(Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so the MutableMessage calls below never create
  // sub-messages that were absent.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i) {
          redact(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        redact(*reflection->MutableMessage(&message, field));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && is_secret_field_name(field->name())) {
      if (field->is_repeated()) {
        for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i) {
          // Empty values stay empty, so an unset secret is not shown as redacted.
          if (!reflection->GetRepeatedString(message, field, i).empty()) {
            reflection->SetRepeatedString(&message, field, i, REDACTED_TEXT);
          }
        }
      } else if (!reflection->GetString(message, field).empty()) {
        reflection->SetString(&message, field, REDACTED_TEXT);
      }
    }
  }
}

}  // namespace

// The match is exact and case-sensitive against the eight listed names.
bool is_secret_field_name(std::string_view name) {
  return std::find(SECRET_FIELD_NAMES.begin(), SECRET_FIELD_NAMES.end(), name) != SECRET_FIELD_NAMES.end();
}

std::string redacted_text(const Message& message) {
  // New() gives a copy of the same concrete type, so the reflection calls in redact match its
  // fields.
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  redact(*copy);

  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  std::string text;
  // Single-line mode leaves a trailing space after the last field, which is trimmed next.
  printer.PrintToString(*copy, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace kestrova::utils
