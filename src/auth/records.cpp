/*
 * Turns the account records into their stored and JSON forms and back, with each conversion
 * delegated to the record's field table. The conversions of a record differ only in direction,
 * JSON type and the Form passed, so a field's key, its omission when empty and its presence in
 * just one form are decided in the table, and a change there reaches all of them. The static
 * readers fill a record the caller owns and hand back the table's Status, which has to be checked
 * before the record is used.
 */
#include "auth/records.h"

namespace velmora::auth {

using util::Form;
using util::Status;

Json AuthApi::ToDoc() const { return kAuthApiFields.Write(*this, Form::kStored); }
// OrderedJson keeps keys in the order they are written, while Json sorts them by name, so the
// table's order shows only in this form.
OrderedJson AuthApi::ToJson() const { return kAuthApiFields.Write<OrderedJson>(*this, Form::kJson); }
Status AuthApi::FromDoc(const Json& doc, AuthApi* out) { return kAuthApiFields.Read(doc, Form::kStored, out); }
Status AuthApi::FromJson(const Json& j, AuthApi* out) { return kAuthApiFields.Read(j, Form::kJson, out); }

Json AuthFunctionApi::ToDoc() const { return kAuthFunctionApiFields.Write(*this, Form::kStored); }
OrderedJson AuthFunctionApi::ToJson() const { return kAuthFunctionApiFields.Write<OrderedJson>(*this, Form::kJson); }
Status AuthFunctionApi::FromDoc(const Json& doc, AuthFunctionApi* out) { return kAuthFunctionApiFields.Read(doc, Form::kStored, out); }
Status AuthFunctionApi::FromJson(const Json& j, AuthFunctionApi* out) { return kAuthFunctionApiFields.Read(j, Form::kJson, out); }

Json AuthRole::ToDoc() const { return kAuthRoleFields.Write(*this, Form::kStored); }
OrderedJson AuthRole::ToJson() const { return kAuthRoleFields.Write<OrderedJson>(*this, Form::kJson); }
Status AuthRole::FromDoc(const Json& doc, AuthRole* out) { return kAuthRoleFields.Read(doc, Form::kStored, out); }
Status AuthRole::FromJson(const Json& j, AuthRole* out) { return kAuthRoleFields.Read(j, Form::kJson, out); }

Json AuthRoleFunction::ToDoc() const { return kAuthRoleFunctionFields.Write(*this, Form::kStored); }
OrderedJson AuthRoleFunction::ToJson() const { return kAuthRoleFunctionFields.Write<OrderedJson>(*this, Form::kJson); }
// The roles are read from the key "roleId" here but from "roleIds" in AuthXtoken; a document built
// by hand must use the key of its own table.
Status AuthRoleFunction::FromDoc(const Json& doc, AuthRoleFunction* out) { return kAuthRoleFunctionFields.Read(doc, Form::kStored, out); }
Status AuthRoleFunction::FromJson(const Json& j, AuthRoleFunction* out) { return kAuthRoleFunctionFields.Read(j, Form::kJson, out); }

Json User::ToDoc() const { return kUserFields.Write(*this, Form::kStored); }
// password is left out only when it is empty, so the caller has to clear it before answering; a
// hash still in the record would be written.
OrderedJson User::ToJson() const { return kUserFields.Write<OrderedJson>(*this, Form::kJson); }
Status User::FromDoc(const Json& doc, User* out) { return kUserFields.Read(doc, Form::kStored, out); }
// A missing field keeps the value already in *out, and ToJson leaves out enabled when it is false:
// reading such JSON into a user whose enabled is true leaves it true. Read into a fresh User to
// get false.
Status User::FromJson(const Json& j, User* out) { return kUserFields.Read(j, Form::kJson, out); }

Json UserRelation::ToDoc() const { return kUserRelationFields.Write(*this, Form::kStored); }
OrderedJson UserRelation::ToJson() const { return kUserRelationFields.Write<OrderedJson>(*this, Form::kJson); }
Status UserRelation::FromDoc(const Json& doc, UserRelation* out) { return kUserRelationFields.Read(doc, Form::kStored, out); }
Status UserRelation::FromJson(const Json& j, UserRelation* out) { return kUserRelationFields.Read(j, Form::kJson, out); }

Json AuthXtoken::ToDoc() const { return kAuthXtokenFields.Write(*this, Form::kStored); }
OrderedJson AuthXtoken::ToJson() const { return kAuthXtokenFields.Write<OrderedJson>(*this, Form::kJson); }
Status AuthXtoken::FromDoc(const Json& doc, AuthXtoken* out) { return kAuthXtokenFields.Read(doc, Form::kStored, out); }
Status AuthXtoken::FromJson(const Json& j, AuthXtoken* out) { return kAuthXtokenFields.Read(j, Form::kJson, out); }

}  // namespace velmora::auth
