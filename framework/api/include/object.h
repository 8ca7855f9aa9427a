// Base of the framework's value types.
#pragma once

#include <string>

class Object {
public:
    virtual ~Object() = default;
    // One line for log messages: type name, "@0x" and address, then the fields.
    virtual std::string toString() const;

protected:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;

    // "<typeName>@0x<this object's address in lower-case hex>".
    std::string textHead(const char* typeName) const;
};
