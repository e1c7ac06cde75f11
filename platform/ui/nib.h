// Layout resources: a named builder makes a view tree with named views and named layout
// constraints. A constraint here is a record with a constant that the code reads and
// sets; there is no constraint solver, so the owner of the views places them itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace plat {

class LayoutConstraint {
 public:
  LayoutConstraint(std::string firstItem, std::string firstAttribute, std::string secondItem,
                   std::string secondAttribute, double constant, double multiplier = 1)
      : firstItem(std::move(firstItem)), firstAttribute(std::move(firstAttribute)),
        secondItem(std::move(secondItem)), secondAttribute(std::move(secondAttribute)), constant(constant),
        multiplier(multiplier) {}
  std::string firstItem, firstAttribute, secondItem, secondAttribute;
  double constant = 0;
  double multiplier = 1;
  bool active = true;
};

struct NibContents {
  std::shared_ptr<View> root;
  std::map<std::string, std::shared_ptr<View>> views;
  std::map<std::string, std::shared_ptr<LayoutConstraint>> constraints;

  template <typename T = View>
  std::shared_ptr<T> view(const std::string& name) const {
    auto it = views.find(name);
    return it == views.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  std::shared_ptr<LayoutConstraint> constraint(const std::string& name) const {
    auto it = constraints.find(name);
    return it == constraints.end() ? nullptr : it->second;
  }
};

class NibRegistry {
 public:
  using Builder = std::function<NibContents()>;
  // Replaces a builder of the same name.
  static void registerNib(const std::string& name, Builder builder);
  static bool contains(const std::string& name);
  // A new set of views from the builder; nothing for an unknown name.
  static std::optional<NibContents> load(const std::string& name);
};

}  // namespace plat
