/*
 * Builds a table's header and all its cells from the delegate and data source, stacks them from
 * the top and tracks one selected row. reloadData discards the old views, asks for new ones and
 * hands over to layoutRows, which sets the frames and adds the sub-views. Row numbers are indices
 * into the cell list, so touches and selection go through cellForRow, which answers null for a row
 * out of range.
 */
#include "platform/ui/table_view.h"

#include <algorithm>

namespace plat {

TableViewCell::TableViewCell(std::string reuseIdentifier)
    : View(Rect{0, 0, 320, 44}), reuseIdentifier_(std::move(reuseIdentifier)), contentView_(std::make_shared<View>()) {
  contentView_->setFrame(bounds());
}

void TableViewCell::setFrame(Rect frame) {
  View::setFrame(frame);
  if (contentView_) contentView_->setFrame(bounds());
  if (selectedBackgroundView) selectedBackgroundView->setFrame(bounds());
}

void TableViewCell::setSelected(bool selected) {
  selected_ = selected;
  if (!selectedBackgroundView) return;
  if (selected) {
    selectedBackgroundView->setFrame(bounds());
    // Placed below the content view, so the background does not cover the content.
    insertSubviewBelow(selectedBackgroundView, contentView_.get());
  } else {
    selectedBackgroundView->removeFromSuperview();
  }
}

void TableView::registerCellClass(const std::string& identifier,
                                  std::function<std::shared_ptr<TableViewCell>()> factory) {
  if (factory) factories_[identifier] = std::move(factory);
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
  auto it = factories_.find(identifier);
  if (it == factories_.end()) return nullptr;
  std::shared_ptr<TableViewCell> cell = it->second();
  if (cell) {
    cell->setFrame(Rect{0, 0, frame().width, rowHeight});
    cell->contentView();
    // A new cell always: the table keeps no reuse pool.
  }
  return cell;
}

void TableView::reloadData() {
  if (header_) header_->removeFromSuperview();
  for (auto& c : cells_) c->removeFromSuperview();
  header_.reset();
  cells_.clear();
  // After a reload a row number may mean another row, so the selection is not carried over.
  selectedRow_.reset();
  if (delegate) header_ = delegate->viewForHeaderInSection(*this, 0);
  int rows = dataSource ? dataSource->numberOfRowsInSection(*this, 0) : 0;
  rows = std::clamp(rows, 0, kMaxRows);
  for (int r = 0; r < rows; ++r) {
    std::shared_ptr<TableViewCell> cell = dataSource->cellForRow(*this, 0, r);
    // A null from the data source still takes up a row, so cell indices keep matching the data
    // source's row numbers.
    if (!cell) cell = std::make_shared<TableViewCell>();
    cells_.push_back(std::move(cell));
  }
  layoutRows();
}

void TableView::layoutRows() {
  double y = 0;
  if (header_) {
    double h = delegate ? delegate->heightForHeaderInSection(*this, 0) : header_->frame().height;
    // Written as a negated test so that NaN becomes 0 as well as negative heights.
    if (!(h >= 0)) h = 0;
    Rect f = header_->frame();
    header_->setFrame(Rect{0, 0, frame().width, h});
    (void)f;
    addSubview(header_);
    y = h;
  }
  for (auto& c : cells_) {
    // With a header 20 high and the default rowHeight of 44, the rows start at 20, 64 and 108.
    c->setFrame(Rect{0, y, frame().width, rowHeight});
    addSubview(c);
    y += rowHeight;
  }
}

double TableView::contentHeight() const {
  double h = header_ ? header_->frame().height : 0;
  return h + rowHeight * static_cast<double>(cells_.size());
}

TableViewCell* TableView::cellForRow(int row) const {
  if (row < 0 || row >= numberOfRows()) return nullptr;
  return cells_[static_cast<size_t>(row)].get();
}

bool TableView::touchRow(int row) {
  TableViewCell* cell = cellForRow(row);
  if (!cell || !cell->userInteractionEnabled() || cell->hidden()) return false;
  for (const View* v = this; v; v = v->superview())
    if (!v->userInteractionEnabled() || v->hidden()) return false;
  auto keep = shared_from_this();  // the delegate may drop the table
  selectRow(row);
  if (delegate) delegate->didSelectRow(*this, 0, row);
  return true;
}

void TableView::selectRow(int row) {
  TableViewCell* cell = cellForRow(row);
  if (!cell) return;
  // Selecting the same row again skips this, so its background is not taken out first.
  if (selectedRow_ && *selectedRow_ != row)
    if (TableViewCell* old = cellForRow(*selectedRow_)) old->setSelected(false);
  selectedRow_ = row;
  cell->setSelected(true);
}

void TableView::deselectRow(int row, bool) {
  TableViewCell* cell = cellForRow(row);
  if (!cell) return;
  cell->setSelected(false);
  // Deselecting some other row leaves the recorded selection alone; an empty selectedRow_ equals
  // no row number.
  if (selectedRow_ == row) selectedRow_.reset();
}

}  // namespace plat
