// Made by build.mjs: every module of views/, in file-name order.
declare module "mivo:views" {
  export const views: import("./view").View[];
}
