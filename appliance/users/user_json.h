// The users as JSON, the one form that the administrator's command
// (`user list --json`) and the host's /appliance/v1/users give: an array of
// {name, uid, kind, description}, in the database's order. Header-only, so
// the user database itself needs no JSON library.
#ifndef ORBA_APPLIANCE_USERS_USER_JSON_H_
#define ORBA_APPLIANCE_USERS_USER_JSON_H_

#include <json/json.h>

#include <vector>

#include "appliance/users/user_db.h"

namespace orba_users {

inline Json::Value UsersJson(const std::vector<User>& users) {
  Json::Value list(Json::arrayValue);
  for (const User& user : users) {
    Json::Value item;
    item["name"] = user.name;
    item["uid"] = user.uid;
    item["kind"] = KindName(user.kind);
    item["description"] = user.description;
    list.append(item);
  }
  return list;
}

}  // namespace orba_users

#endif  // ORBA_APPLIANCE_USERS_USER_JSON_H_
