#include "wire.hpp"

#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

namespace tarnwick_config::detail {

namespace protobuf = google::protobuf;

std::optional<std::string> wire_type_mismatch(const protobuf::Message& message) {
    const protobuf::Descriptor* descriptor = message.GetDescriptor();
    const protobuf::Reflection* reflection = message.GetReflection();
    const protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(unknown.field(i).number());
        if (field != nullptr)
            return fmt::format("{}.{}", descriptor->full_name(), field->name());
    }
    std::vector<const protobuf::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const protobuf::FieldDescriptor* field : fields) {
        if (field->cpp_type() != protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            int n = reflection->FieldSize(message, field);
            for (int k = 0; k < n; ++k)
                if (auto bad = wire_type_mismatch(reflection->GetRepeatedMessage(message, field, k)))
                    return bad;
        } else if (auto bad = wire_type_mismatch(reflection->GetMessage(message, field))) {
            return bad;
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> decode_reply(std::string_view bytes, protobuf::Message& message) {
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return std::unexpected(fmt::format("failed to decode {}", message.GetDescriptor()->full_name()));
    if (auto bad = wire_type_mismatch(message))
        return std::unexpected(fmt::format("failed to decode {}: wrong wire type", *bad));
    return {};
}

}  // namespace tarnwick_config::detail
