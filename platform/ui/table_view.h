// A table of one section: an optional section header and rows of cells laid out top to
// bottom; a tap selects a row and tells the delegate.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace plat {

class TableViewCell : public View {
 public:
  explicit TableViewCell(std::string reuseIdentifier = {});
  std::string className() const override { return "TableViewCell"; }

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  // Where the cell's content goes; it follows the cell's bounds.
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  void setFrame(Rect frame) override;

  // Shown behind the content while the row is selected (none: nothing changes).
  std::shared_ptr<View> selectedBackgroundView;
  EdgeInsets separatorInset{0, 15, 0, 0};
  EdgeInsets layoutMargins{8, 8, 8, 8};
  bool selected() const { return selected_; }
  void setSelected(bool selected);

 private:
  std::string reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  bool selected_ = false;
};

class TableView;

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int numberOfRowsInSection(TableView& table, int section) = 0;
  virtual std::shared_ptr<TableViewCell> cellForRow(TableView& table, int section, int row) = 0;
};

class TableViewDelegate {
 public:
  virtual ~TableViewDelegate() = default;
  virtual std::shared_ptr<View> viewForHeaderInSection(TableView&, int /*section*/) { return nullptr; }
  virtual double heightForHeaderInSection(TableView&, int /*section*/) { return 0; }
  virtual void didSelectRow(TableView&, int /*section*/, int /*row*/) {}
};

class TableView : public View {
 public:
  using View::View;
  std::string className() const override { return "TableView"; }

  // Neither is owned; both must outlive the table or be cleared first.
  TableViewDataSource* dataSource = nullptr;
  TableViewDelegate* delegate = nullptr;

  double rowHeight = 44;
  std::optional<Color> separatorColor;
  EdgeInsets separatorInset{0, 15, 0, 0};
  EdgeInsets layoutMargins{8, 8, 8, 8};
  bool scrollEnabled = true;

  void registerCellClass(const std::string& identifier, std::function<std::shared_ptr<TableViewCell>()> factory);
  // A new cell of a registered class (none for an unknown identifier).
  std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);

  // Asks the data source and delegate again and lays header and rows out as sub-views.
  // A row count below 0 counts as 0; at most kMaxRows rows are made.
  static constexpr int kMaxRows = 10000;
  void reloadData();
  int numberOfRows() const { return static_cast<int>(cells_.size()); }
  TableViewCell* cellForRow(int row) const;
  View* headerView() const { return header_.get(); }
  // The height of the header and every row.
  double contentHeight() const;

  // A tap on a row: ignored (false) when the table, the row or an ancestor takes no
  // touches; otherwise the row is selected and the delegate told.
  bool touchRow(int row);
  void selectRow(int row);
  void deselectRow(int row, bool animated);
  std::optional<int> indexPathForSelectedRow() const { return selectedRow_; }

 private:
  void layoutRows();
  std::map<std::string, std::function<std::shared_ptr<TableViewCell>()>> factories_;
  std::shared_ptr<View> header_;
  std::vector<std::shared_ptr<TableViewCell>> cells_;
  std::optional<int> selectedRow_;
};

}  // namespace plat
